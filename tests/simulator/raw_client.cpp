/*
 * Opens TCP connections under a time limit and exchanges register requests over them in the frame
 * and command protocols. An attempt is started without blocking and then polled;
 * RawClient::connect keeps the socket if it succeeds, while probeConnect reports the outcome and
 * closes it. A connected client owns its descriptor, which is blocking again, so the reading
 * methods poll against a deadline before each recv. The register helpers send one request and then
 * collect its reply. Replies do not name their word, so one exchange must be finished before the
 * next starts on the same client.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as "wait without limit".
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Non-blocking socket with a connect in flight; -1 when it failed at once (refused).
int startConnect(const std::string& address, std::uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // Only numeric IPv4 text is accepted; nothing is looked up. Malformed text gives -1 before a
    // socket exists, and probeConnect then reports Refused.
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A non-blocking connect normally fails with EINPROGRESS, which means the attempt is under
    // way; other errors end it here.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

ConnectOutcome awaitConnect(int fd, int waitMs) {
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, waitMs) == 0) return ConnectOutcome::Pending;
    // The socket becomes writable when the attempt succeeds and also when it fails, so SO_ERROR
    // has to tell which. Any error counts as Refused, an unreachable host as well as a refusal.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    return error == 0 ? ConnectOutcome::Connected : ConnectOutcome::Refused;
}

}  // namespace

std::optional<RawClient> RawClient::connect(const std::string& address, std::uint16_t port,
                                            int timeoutMs) {
    const int fd = startConnect(address, port);
    if (fd < 0) return std::nullopt;
    if (awaitConnect(fd, timeoutMs) != ConnectOutcome::Connected) {
        ::close(fd);
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Without this, Nagle's algorithm could hold back a small request while earlier data is
    // unacknowledged.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return RawClient(fd);
}

// Leaves -1 behind, so the destructor of the moved-from client does not close a descriptor that
// now belongs to this one.
RawClient::RawClient(RawClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to
        // a closed connection into an error return; a SIGPIPE would end the whole test program.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawClient::send(const std::string& text) { return send(Bytes(text.begin(), text.end())); }

std::vector<Bytes> RawClient::receivePieces(std::size_t count, int timeoutMs) {
    // One deadline covers all the rounds, so bytes trickling in cannot stretch the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<Bytes> pieces;
    std::size_t total = 0;
    while (total < count) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, remainingMs(deadline)) <= 0) break;
        std::uint8_t buffer[1024];
        // Never asks for more than is still missing; whatever follows stays in the socket for the
        // next call.
        const std::size_t want = std::min(sizeof buffer, count - total);
        const ssize_t n = ::recv(fd_, buffer, want, 0);
        if (n <= 0) break;
        pieces.emplace_back(buffer, buffer + n);
        total += static_cast<std::size_t>(n);
    }
    return pieces;
}

Bytes RawClient::receive(std::size_t count, int timeoutMs) {
    Bytes all;
    for (const Bytes& piece : receivePieces(count, timeoutMs)) {
        all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
}

bool RawClient::closedByPeer(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, remainingMs(deadline)) <= 0) return false;
        std::uint8_t buffer[256];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // Both an orderly close (0) and an error such as a reset count as closed. Data read on the
        // way here is thrown away, so replies that matter must be received first.
        if (n <= 0) return true;
    }
    return false;
}

ConnectOutcome probeConnect(const std::string& address, std::uint16_t port, int waitMs) {
    const int fd = startConnect(address, port);
    if (fd < 0) return ConnectOutcome::Refused;
    const ConnectOutcome outcome = awaitConnect(fd, waitMs);
    ::close(fd);
    return outcome;
}

Bytes frameRequest(std::uint16_t word, std::uint16_t value) {
    return qvtest::frameRequestBytes(word, value);
}

Bytes frameReplyFor(std::uint16_t value) { return qvtest::frameReplyBytes(value); }

std::optional<std::uint16_t> frameRead(RawClient& client, std::uint16_t word) {
    if (!client.send(frameRequest(word))) return std::nullopt;
    const Bytes reply = client.receive(kFrameReplySize, 2000);
    if (reply.size() != kFrameReplySize) return std::nullopt;
    // The low byte comes first: F0 05 01 is read as 0x0105.
    return static_cast<std::uint16_t>(reply[1] | reply[2] << 8);
}

bool frameWrite(RawClient& client, std::uint16_t word, std::uint16_t value) {
    // Bit 15 marks a write, so word 0x0014 is sent as 0x8014. Waiting for the acknowledgement also
    // keeps it from being taken for the reply to a later read.
    return client.send(frameRequest(static_cast<std::uint16_t>(word | 0x8000), value)) &&
           client.receive(kFrameReplySize, 2000).size() == kFrameReplySize;
}

Bytes binaryWrite(std::uint16_t word, std::uint16_t value) {
    return {0x02, static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

Bytes binaryRead(std::uint16_t word) {
    return {0x03, static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)};
}

std::string textForm(std::uint16_t value) {
    char text[5];
    // The low byte is printed first, so 0x0105 becomes "0501"; the fifth character holds the
    // terminating zero.
    std::snprintf(text, sizeof text, "%02x%02x", value & 0xFF, value >> 8);
    return text;
}

std::optional<std::uint16_t> commandRead(RawClient& client, std::uint16_t word) {
    if (!client.send(binaryRead(word))) return std::nullopt;
    const Bytes reply = client.receive(4, 2000);
    // A valid reply is 03, low byte, high byte, BA; a short one or one with another kind or marker
    // gives no value.
    if (reply.size() != 4 || reply[0] != 0x03 || reply[3] != 0xBA) return std::nullopt;
    return static_cast<std::uint16_t>(reply[1] | reply[2] << 8);
}

bool commandWrite(RawClient& client, std::uint16_t word, std::uint16_t value) {
    return client.send(binaryWrite(static_cast<std::uint16_t>(word | 0x8000), value)) &&
           client.receive(2, 2000) == Bytes{0x02, 0xBA};
}

}  // namespace simtest
