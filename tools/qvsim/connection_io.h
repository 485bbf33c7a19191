// Blocking socket I/O for the per-connection threads that gives up as soon as a stop is requested.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "faults.h"
#include "stop_signal.h"

namespace qvsim {

enum class ReceiveStatus { Data, Closed, Failed, Stopped };

struct ReceiveResult {
    ReceiveStatus status;
    std::size_t length = 0;  // bytes received when status is Data
};

// Waits for data on the connection or a stop, then makes one receive call.
ReceiveResult receiveSome(int fd, std::uint8_t* buffer, std::size_t capacity,
                          const StopSignal& stop);

// Sends every byte; never raises SIGPIPE. False when the peer is gone.
bool sendAll(int fd, const std::uint8_t* data, std::size_t length);

// Told of every piece of a reply as it leaves, for the log.
using SentBytes = std::function<void(const std::uint8_t* data, std::size_t length)>;

// Sends one reply shaped by the faults in force: withheld (silent), late (delay), changed in
// content (see shapeReply), the first three bytes trickled one at a time (split) or in two pieces
// with a gap (split at a byte). False when the connection broke, is to be closed instead of
// answered, or a stop was requested meanwhile.
bool sendReply(int fd, const std::vector<std::uint8_t>& reply, const ActiveFaults& faults,
               const StopSignal& stop, const SentBytes& onSent = {});

}  // namespace qvsim
