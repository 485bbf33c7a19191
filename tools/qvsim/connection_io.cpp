#include "connection_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace qvsim {
namespace {

// Gap between the bytes of a split reply: long enough that a client sees them in separate
// receives, short enough to keep tests quick.
constexpr int kSplitGapMs = 20;

}  // namespace

ReceiveResult receiveSome(int fd, std::uint8_t* buffer, std::size_t capacity,
                          const StopSignal& stop) {
    for (;;) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {ReceiveStatus::Failed};
        }
        if (entries[1].revents != 0) return {ReceiveStatus::Stopped};
        const ssize_t received = ::recv(fd, buffer, capacity, 0);
        if (received > 0) return {ReceiveStatus::Data, static_cast<std::size_t>(received)};
        if (received == 0) return {ReceiveStatus::Closed};
        if (errno == EINTR || errno == EAGAIN) continue;
        return {ReceiveStatus::Failed};
    }
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t length) {
    std::size_t sent = 0;
    while (sent < length) {
        const ssize_t result = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (result < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(result);
    }
    return true;
}

bool sendReply(int fd, const std::vector<std::uint8_t>& reply, const ActiveFaults& faults,
               const StopSignal& stop, const SentBytes& onSent) {
    if (faults.silent || faults.closeBefore || reply.empty()) return !faults.closeBefore;
    if (faults.delayMs > 0 && stop.waitFor(faults.delayMs)) return false;
    const std::vector<std::uint8_t> bytes = shapeReply(reply, faults);

    auto sendPiece = [&](std::size_t from, std::size_t to) {
        if (!sendAll(fd, bytes.data() + from, to - from)) return false;
        if (onSent) onSent(bytes.data() + from, to - from);
        return true;
    };
    if (faults.split) {
        // The first three bytes one at a time, then the rest in one piece: a command reply goes
        // out byte by byte, a frame reply's value bytes arrive apart from each other and from
        // its tail.
        for (std::size_t i = 0; i < bytes.size();) {
            if (i > 0 && stop.waitFor(kSplitGapMs)) return false;
            const std::size_t piece = i < 3 ? 1 : bytes.size() - i;
            if (!sendPiece(i, i + piece)) return false;
            i += piece;
        }
        return true;
    }
    if (faults.splitAt > 0 && faults.splitAt < bytes.size()) {
        if (!sendPiece(0, faults.splitAt)) return false;
        if (stop.waitFor(faults.splitGapMs)) return false;
        return sendPiece(faults.splitAt, bytes.size());
    }
    return sendPiece(0, bytes.size());
}

}  // namespace qvsim
