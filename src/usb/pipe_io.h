// One time-limited transfer on an instrument pipe.
#pragma once

#include <cstdint>

#include "platform/usb_driver.h"

namespace qv {

// How long a transfer that did not complete at once is waited for before it is cancelled.
constexpr int kTransferTimeoutMs = 100;

// Write `length` bytes to, or read at most `length` bytes from, `pipe`. `transferred` (or null)
// is set to 0 first and to the bytes moved on success. A transfer still pending after
// kTransferTimeoutMs is cancelled and waited out, so the buffer is free again on return. A
// pending transfer that completes with an error prints "Error: <code>" (no line break) on
// standard output. On failure the thread's last pipe error tells what happened.
bool overlappedWrite(platform::PipeHandle pipe, const std::uint8_t* data, std::uint32_t length,
                     std::uint32_t* transferred);
bool overlappedRead(platform::PipeHandle pipe, std::uint8_t* buffer, std::uint32_t length,
                    std::uint32_t* transferred);

}  // namespace qv
