// Connection attempts on POSIX sockets: a non-blocking connect, settled through poll().
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tcp_probe.h"

namespace qvctl {

// SOCK_NONBLOCK lets connect() return at once, so starting many attempts in a row does not wait
// for answers. When no socket can be had, state_ keeps its initial Failed and socket_ its -1,
// which tells the destructor there is nothing to close.
ConnectAttempt::ConnectAttempt(std::uint32_t ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    socket_ = fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        state_ = ConnectState::Connected;
    } else if (errno == EINPROGRESS) {
        state_ = ConnectState::Pending;
    } else {
        state_ = errno == ECONNREFUSED ? ConnectState::Refused : ConnectState::Failed;
    }
}

ConnectAttempt::~ConnectAttempt() {
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
}

// fds and pending are filled side by side, so index i names the same attempt in both; attempts
// settled earlier are left out. poll() takes a negative timeoutMs as no limit.
void waitForAttempts(ConnectAttempt* const* attempts, std::size_t count, int timeoutMs) {
    std::vector<pollfd> fds;
    std::vector<ConnectAttempt*> pending;
    for (std::size_t i = 0; i < count; ++i) {
        if (attempts[i]->state_ != ConnectState::Pending) continue;
        fds.push_back({static_cast<int>(attempts[i]->socket_), POLLOUT, 0});
        pending.push_back(attempts[i]);
    }
    if (fds.empty()) return;
    // Zero is a timeout and -1 an error such as an interrupting signal; both leave the attempts
    // Pending for a later call.
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // poll() reports POLLERR and POLLHUP unasked, so a failed connect gets past this test too,
        // and SO_ERROR tells it from a successful one.
        if (fds[i].revents == 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &error, &length);
        pending[i]->state_ = error == 0              ? ConnectState::Connected
                             : error == ECONNREFUSED ? ConnectState::Refused
                                                     : ConnectState::Failed;
    }
}

}  // namespace qvctl
