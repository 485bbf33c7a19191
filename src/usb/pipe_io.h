// One bounded transfer on an instrument pipe, and the one message the library prints.
#pragma once

#include <cstdint>

#include "platform/deadline.h"
#include "platform/usb_driver.h"

namespace qv {

// Write `length` bytes to, or read at most `length` bytes from, `pipe` within `deadline` (plus
// the platform's cancel collection, platform::kCancelCollectMs). A transfer that the driver took
// and then completed with an error prints "Error: <code>" (the platform's error code, no line
// break) on standard output and, when the trace is on, logs a `usb-error` line for
// `traceInstance`. A transfer refused as it starts, or that ends by its deadline, prints
// nothing.
platform::TransferResult overlappedWrite(platform::PipeHandle pipe, const std::uint8_t* data,
                                         std::uint32_t length, const Deadline& deadline,
                                         int traceInstance);
platform::TransferResult overlappedRead(platform::PipeHandle pipe, std::uint8_t* buffer,
                                        std::uint32_t length, const Deadline& deadline,
                                        int traceInstance);

}  // namespace qv
