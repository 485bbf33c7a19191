#include "ethernet/link_io.h"

namespace qv {

SendResult sendWithin(platform::SocketHandle socket, const void* data, std::size_t length,
                      const Deadline& deadline) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t sent = 0;
    while (sent < length) {
        const long count = platform::sendSome(socket, bytes + sent, length - sent);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        // A full send buffer (the instrument stopped reading) is waited on only until the
        // access's own deadline.
        if (count != platform::kWouldBlock ||
            platform::waitWritable(socket, deadline.remainingMs()) != platform::WaitResult::Ready) {
            return sent == 0 ? SendResult::NotSent : SendResult::Partial;
        }
    }
    return SendResult::Sent;
}

ReceiveResult receiveAtLeast(platform::SocketHandle socket, unsigned char* buffer,
                             std::size_t capacity, std::size_t needed, std::size_t* received,
                             const Deadline& deadline, bool timedReceive) {
    if (timedReceive && *received < needed && deadline.remainingMs() >= kTimedReceiveLatestMs) {
        const long count = platform::receiveTimed(socket, buffer + *received, capacity - *received);
        if (count == 0) return ReceiveResult::Closed;
        if (count > 0) {
            *received += static_cast<std::size_t>(count);
        } else if (count != platform::kWouldBlock) {
            return ReceiveResult::Failed;
        }
        // Nothing yet (the time ran out, or a signal came): what is left of the deadline decides.
    }
    while (*received < needed) {
        const platform::WaitResult ready = platform::waitReadable(socket, deadline.remainingMs());
        if (ready == platform::WaitResult::TimedOut) return ReceiveResult::TimedOut;
        if (ready != platform::WaitResult::Ready) return ReceiveResult::Failed;
        const long count = platform::receiveSome(socket, buffer + *received, capacity - *received);
        if (count == 0) return ReceiveResult::Closed;
        if (count == platform::kWouldBlock) {
            // Woken without data; the deadline still bounds the next wait.
            if (deadline.expired()) return ReceiveResult::TimedOut;
            continue;
        }
        if (count < 0) return ReceiveResult::Failed;
        *received += static_cast<std::size_t>(count);
    }
    return ReceiveResult::Complete;
}

}  // namespace qv
