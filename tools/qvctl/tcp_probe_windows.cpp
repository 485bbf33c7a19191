// Connection attempts on Winsock: a non-blocking connect, settled through WSAPoll().
#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "tcp_probe.h"

namespace qvctl {
namespace {

// The static initialiser runs WSAStartup once per process, even with several threads, and its
// result is kept: after a failure every later attempt ends as Failed without a retry.
bool startWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

}  // namespace

ConnectAttempt::ConnectAttempt(std::uint32_t ip, std::uint16_t port) {
    if (!startWinsock()) return;
    const SOCKET handle = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (handle == INVALID_SOCKET) return;
    socket_ = static_cast<std::intptr_t>(handle);
    u_long nonBlocking = 1;
    // Winsock sockets start out blocking, so this must come before connect(). If it fails, state_
    // stays Failed and the destructor still closes the handle, because socket_ is already set.
    if (::ioctlsocket(handle, FIONBIO, &nonBlocking) != 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    if (::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        state_ = ConnectState::Connected;
        return;
    }
    // Read straight after connect(), before another Winsock call can replace the error.
    // WSAEWOULDBLOCK is how Winsock says that a non-blocking connect is under way.
    const int error = WSAGetLastError();
    state_ = error == WSAEWOULDBLOCK    ? ConnectState::Pending
             : error == WSAECONNREFUSED ? ConnectState::Refused
                                        : ConnectState::Failed;
}

ConnectAttempt::~ConnectAttempt() {
    if (socket_ != -1) ::closesocket(static_cast<SOCKET>(socket_));
}

// The two vectors run in step, so the entry at i in fds belongs to the attempt at i in pending. A
// timeout or a WSAPoll error changes no state.
void waitForAttempts(ConnectAttempt* const* attempts, std::size_t count, int timeoutMs) {
    std::vector<WSAPOLLFD> fds;
    std::vector<ConnectAttempt*> pending;
    for (std::size_t i = 0; i < count; ++i) {
        if (attempts[i]->state_ != ConnectState::Pending) continue;
        fds.push_back({static_cast<SOCKET>(attempts[i]->socket_), POLLOUT, 0});
        pending.push_back(attempts[i]);
    }
    if (fds.empty()) return;
    if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        int error = 0;
        int length = sizeof error;
        ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        // An error or hang-up flag with SO_ERROR at 0 would otherwise count as Connected; it is
        // recorded as refused instead.
        if (error == 0 && (fds[i].revents & (POLLERR | POLLHUP)) != 0) error = WSAECONNREFUSED;
        pending[i]->state_ = error == 0                 ? ConnectState::Connected
                             : error == WSAECONNREFUSED ? ConnectState::Refused
                                                        : ConnectState::Failed;
    }
}

}  // namespace qvctl
