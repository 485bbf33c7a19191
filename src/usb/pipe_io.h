// The transfers of an instrument's pipes, and the one message the library prints.
#pragma once

#include <cstdint>

#include "platform/deadline.h"
#include "platform/usb_driver.h"
#include "usb/report_queue.h"

namespace qv {

// Writes one report to the write pipe within `deadline` (plus the platform's cancel collection,
// platform::kCancelCollectMs), or takes the oldest completed read from `queue`, the sink of the
// read pipe, waiting for one until `deadline` (0 ms: only what has completed already) when it is
// empty; see platform::writeReport and platform::awaitReads. A read is never cancelled at the
// deadline: the result is Timeout and the reads stay pending. A transfer that the driver took and
// then completed with an error prints "Error: <code>" (the platform's error code, no line break) on
// standard output, without waiting for it and without SIGPIPE, and, when the trace is on, logs a
// `usb-error` line for `traceInstance` saying whether it was printed or dropped (standard output
// full or without a reader), with the count of prints dropped so far. A transfer refused as it
// starts, or that ends by its deadline, prints nothing.
platform::TransferResult overlappedWrite(platform::PipeHandle pipe, const std::uint8_t* data,
                                         std::uint32_t length, const Deadline& deadline,
                                         int traceInstance);
platform::TransferResult overlappedRead(ReportQueue& queue, platform::PipeHandle pipe,
                                        std::uint8_t* buffer, std::uint32_t length,
                                        const Deadline& deadline, int traceInstance);

}  // namespace qv
