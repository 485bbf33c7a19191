/*
 * Thin wrappers over the Linux socket calls, with poll for waiting and a pipe as the wake-up. A
 * connection comes from listenOn and acceptConnection, passes through waitReadable, receive and
 * send, and stays open until the caller hands it to close. Failures come back as return values or
 * error text, never as exceptions of this code's own. The one state shared between threads is the
 * wake-up pipe, whose read end is polled beside the sockets.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "peer_socket.h"

#include "support/descriptor_count.h"

namespace ethtest::net {

Listener listenOn(const std::string& address, std::uint16_t port) {
    Listener listener;
    // Close-on-exec is set in the creating call itself, so a fork and exec in another thread
    // cannot inherit the descriptor in between.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        listener.error = std::string("socket: ") + std::strerror(errno);
        return listener;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        listener.needsPrivilege = error == EACCES;
        listener.addressInUse = error == EADDRINUSE;
        listener.error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
                         std::strerror(error);
        return listener;
    }
    listener.socket = fd;
    return listener;
}

Socket acceptConnection(Socket listener) {
    const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return kNoSocket;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

long receive(Socket socket, void* buffer, std::size_t length) {
    for (;;) {
        const ssize_t count = ::recv(static_cast<int>(socket), buffer, length, 0);
        if (count < 0 && errno == EINTR) continue;
        return count;
    }
}

long send(Socket socket, const void* data, std::size_t length) {
    // The count may be less than length; the caller then has to send the rest.
    return ::send(static_cast<int>(socket), data, length, MSG_NOSIGNAL);
}

bool waitDelivered(Socket socket, int timeoutMs) {
    // The other end acknowledges bytes once they are in its receive queue. Nothing in the system
    // reports that moment, so the queue of unacknowledged bytes is looked at until it is empty.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int unacknowledged = 0;
        if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &unacknowledged) != 0) return false;
        if (unacknowledged == 0) return true;
        // Checked after the queue, so even a timeout of 0 looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
}

// The leading :: picks the system call; without it this function would call itself.
void close(Socket socket) { ::close(static_cast<int>(socket)); }

Wakeup::Wakeup() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    readable_ = fds[0];
    writable_ = fds[1];
}

Wakeup::~Wakeup() {
    if (readable_ != kNoSocket) ::close(static_cast<int>(readable_));
    if (writable_ != kNoSocket) ::close(static_cast<int>(writable_));
}

// Nothing here reads the byte back, so the pipe stays readable and later waits end at once too.
void Wakeup::signal() {
    if (writable_ == kNoSocket) return;
    const char stop = 's';
    (void)!::write(static_cast<int>(writable_), &stop, 1);
}

WaitOutcome waitReadable(const std::vector<Socket>& sockets, const Wakeup& stop, int timeoutMs,
                         std::vector<bool>* ready) {
    std::vector<pollfd> entries;
    for (const Socket socket : sockets) entries.push_back({static_cast<int>(socket), POLLIN, 0});
    // Last, so that entries[i] still belongs to sockets[i]. poll skips a negative descriptor, so a
    // Wakeup without a pipe simply never wakes.
    entries.push_back({static_cast<int>(stop.handle()), POLLIN, 0});
    int count = 0;
    do {
        count = ::poll(entries.data(), entries.size(), timeoutMs);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return WaitOutcome::Failed;
    if (count == 0) return WaitOutcome::TimedOut;
    // The signal wins over sockets that are ready as well, and *ready is then left untouched.
    if (entries.back().revents != 0) return WaitOutcome::Woken;
    if (ready != nullptr) {
        ready->assign(sockets.size(), false);
        // poll reports POLLHUP and POLLERR unasked, hence the test for any bit: of three sockets
        // with only the second hung up, the result is false, true, false.
        for (std::size_t i = 0; i < sockets.size(); ++i) (*ready)[i] = entries[i].revents != 0;
    }
    return WaitOutcome::Ready;
}

int openSocketCount() { return qvtest::descriptorCount(); }

}  // namespace ethtest::net
