// POSIX sockets. Waits use poll (select would corrupt memory for descriptors above 1023), every
// send passes MSG_NOSIGNAL so a closed peer cannot kill the host process with SIGPIPE, and an
// interrupted wait is resumed with the time that is left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "platform/deadline.h"
#include "platform/socket.h"

namespace qv::platform {
namespace {

int fd(SocketHandle socket) { return static_cast<int>(socket); }

// poll() for one event, resuming after EINTR until the deadline. Returns poll's result.
int pollOne(SocketHandle socket, short events, int timeoutMs, short* revents) {
    const Deadline deadline(timeoutMs);
    pollfd entry{fd(socket), events, 0};
    for (;;) {
        const int result = ::poll(&entry, 1, deadline.remainingMs());
        if (result >= 0 || errno != EINTR) {
            *revents = entry.revents;
            return result;
        }
    }
}

}  // namespace

bool startSocketLibrary() { return true; }

SocketHandle openStreamSocket(int protocol) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (socket < 0) return kInvalidSocket;
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return socket;
}

bool bindToAnyLocalAddress(SocketHandle socket) {
    // The port is left for connect to pick: bind alone would search the ephemeral range for one
    // free of every other use, which grows slow when many closed connections wait out their time.
    const int on = 1;
    ::setsockopt(fd(socket), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    return ::bind(fd(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool setNonBlocking(SocketHandle socket, bool nonBlocking) {
    const int flags = ::fcntl(fd(socket), F_GETFL);
    if (flags < 0) return false;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd(socket), F_SETFL, wanted) == 0;
}

ConnectStart startConnect(SocketHandle socket, std::uint32_t hostOrderAddress, std::uint16_t port) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(hostOrderAddress);
    remote.sin_port = htons(port);
    if (::connect(fd(socket), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
        return ConnectStart::Connected;
    }
    // A signal during a non-blocking connect leaves it running, like EINPROGRESS.
    if (errno == EINPROGRESS || errno == EINTR) return ConnectStart::InProgress;
    return errno == ECONNREFUSED ? ConnectStart::Refused : ConnectStart::Failed;
}

ConnectWait waitConnected(SocketHandle socket, int timeoutMs) {
    short revents = 0;
    const int result = pollOne(socket, POLLOUT, timeoutMs, &revents);
    if (result == 0) return ConnectWait::TimedOut;
    if (result < 0) return ConnectWait::Failed;
    // Linux reports a refused connection as writable (with POLLERR/POLLHUP); only SO_ERROR tells.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return ConnectWait::Failed;
    }
    if (error == ECONNREFUSED) return ConnectWait::Refused;
    if (error != 0) return ConnectWait::Failed;
    return (revents & POLLOUT) ? ConnectWait::Connected : ConnectWait::Failed;
}

WaitResult waitReadable(SocketHandle socket, int timeoutMs) {
    short revents = 0;
    const int result = pollOne(socket, POLLIN, timeoutMs, &revents);
    if (result == 0) return WaitResult::TimedOut;
    if (result < 0 || (revents & POLLNVAL)) return WaitResult::Failed;
    // POLLHUP/POLLERR count as readable: the receive that follows reports end of stream or error.
    return WaitResult::Ready;
}

WaitResult waitWritable(SocketHandle socket, int timeoutMs) {
    short revents = 0;
    const int result = pollOne(socket, POLLOUT, timeoutMs, &revents);
    if (result == 0) return WaitResult::TimedOut;
    if (result < 0 || (revents & POLLNVAL)) return WaitResult::Failed;
    // POLLERR/POLLHUP: the send that follows reports the error.
    return WaitResult::Ready;
}

long sendSome(SocketHandle socket, const void* data, std::size_t length) {
    for (;;) {
        const ssize_t sent = ::send(fd(socket), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return static_cast<long>(sent);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
        if (errno != EINTR) return -1;
    }
}

long receiveSome(SocketHandle socket, void* buffer, std::size_t length) {
    for (;;) {
        const ssize_t received = ::recv(fd(socket), buffer, length, MSG_DONTWAIT);
        if (received >= 0) return static_cast<long>(received);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
        if (errno != EINTR) return -1;
    }
}

bool setReceiveTimeout(SocketHandle socket, int timeoutMs) {
    // Sends and the other receives pass MSG_DONTWAIT, so the socket itself can block: only
    // receiveTimed waits, and SO_RCVTIMEO bounds it.
    const timeval limit{timeoutMs / 1000, static_cast<suseconds_t>(timeoutMs % 1000) * 1000};
    return setNonBlocking(socket, false) &&
           ::setsockopt(fd(socket), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

long receiveTimed(SocketHandle socket, void* buffer, std::size_t length) {
    const ssize_t received = ::recv(fd(socket), buffer, length, 0);
    if (received >= 0) return static_cast<long>(received);
    // A receive with a time-out is never restarted after a signal: the caller waits on.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kWouldBlock;
    return -1;
}

std::size_t discardPending(SocketHandle socket) {
    char scratch[4096];
    const long received = receiveSome(socket, scratch, sizeof scratch);
    return received > 0 ? static_cast<std::size_t>(received) : 0;
}

bool closeSocket(SocketHandle socket) { return ::close(fd(socket)) == 0; }

}  // namespace qv::platform
