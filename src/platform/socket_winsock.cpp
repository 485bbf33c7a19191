// Winsock 2. Connected sockets stay non-blocking (FIONBIO). Every connection attempt starts the
// socket library (the count is never balanced, so it stays started for the life of the process).
// A refused connection shows up in select's exception set.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <initializer_list>

#include "platform/socket.h"

namespace qv::platform {
namespace {

SOCKET handle(SocketHandle socket) { return static_cast<SOCKET>(socket); }

timeval toTimeval(int timeoutMs) {
    timeval limit;
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    return limit;
}

// One select() on the socket alone, in each of the sets given (others may be null).
int selectOn(SocketHandle socket, fd_set* readable, fd_set* writable, fd_set* failed,
             int timeoutMs) {
    for (fd_set* set : {readable, writable, failed}) {
        if (set == nullptr) continue;
        FD_ZERO(set);
        FD_SET(handle(socket), set);
    }
    timeval limit = toTimeval(timeoutMs);
    return ::select(0, readable, writable, failed, &limit);
}

}  // namespace

bool startSocketLibrary() {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

SocketHandle openStreamSocket(int protocol) {
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, protocol);
    if (socket == INVALID_SOCKET) return kInvalidSocket;
    // Handles are not inherited by child processes of the host.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    const BOOL on = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return static_cast<SocketHandle>(socket);
}

bool bindToAnyLocalAddress(SocketHandle socket) {
    // Windows 10 and later then choose the port at connect time, as Linux does with
    // IP_BIND_ADDRESS_NO_PORT, instead of searching for one at bind; older systems (and Wine)
    // refuse the option and bind as before. The MinGW headers lack its name.
    constexpr int kReuseUnicastPort = 0x3007;
    const DWORD on = 1;
    ::setsockopt(handle(socket), SOL_SOCKET, kReuseUnicastPort, reinterpret_cast<const char*>(&on),
                 sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    return ::bind(handle(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool setNonBlocking(SocketHandle socket, bool nonBlocking) {
    u_long mode = nonBlocking ? 1 : 0;
    return ::ioctlsocket(handle(socket), FIONBIO, &mode) == 0;
}

ConnectStart startConnect(SocketHandle socket, std::uint32_t hostOrderAddress, std::uint16_t port) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(hostOrderAddress);
    remote.sin_port = htons(port);
    if (::connect(handle(socket), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
        return ConnectStart::Connected;
    }
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return ConnectStart::InProgress;
    return error == WSAECONNREFUSED ? ConnectStart::Refused : ConnectStart::Failed;
}

ConnectWait waitConnected(SocketHandle socket, int timeoutMs) {
    fd_set writable;
    fd_set failed;
    const int result = selectOn(socket, nullptr, &writable, &failed, timeoutMs);
    if (result == 0) return ConnectWait::TimedOut;
    if (result < 0) return ConnectWait::Failed;
    if (FD_ISSET(handle(socket), &failed)) {
        int error = 0;
        int length = sizeof error;
        ::getsockopt(handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &length);
        return error == WSAECONNREFUSED ? ConnectWait::Refused : ConnectWait::Failed;
    }
    return FD_ISSET(handle(socket), &writable) ? ConnectWait::Connected : ConnectWait::Failed;
}

WaitResult waitReadable(SocketHandle socket, int timeoutMs) {
    fd_set readable;
    const int result = selectOn(socket, &readable, nullptr, nullptr, timeoutMs);
    if (result == 0) return WaitResult::TimedOut;
    return result < 0 ? WaitResult::Failed : WaitResult::Ready;
}

WaitResult waitWritable(SocketHandle socket, int timeoutMs) {
    fd_set writable;
    fd_set failed;
    // An error shows in the exception set; the send that follows reports it.
    const int result = selectOn(socket, nullptr, &writable, &failed, timeoutMs);
    if (result == 0) return WaitResult::TimedOut;
    return result < 0 ? WaitResult::Failed : WaitResult::Ready;
}

long sendSome(SocketHandle socket, const void* data, std::size_t length) {
    const int sent =
        ::send(handle(socket), static_cast<const char*>(data), static_cast<int>(length), 0);
    if (sent != SOCKET_ERROR) return sent;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

long receiveSome(SocketHandle socket, void* buffer, std::size_t length) {
    const int received =
        ::recv(handle(socket), static_cast<char*>(buffer), static_cast<int>(length), 0);
    if (received != SOCKET_ERROR) return received;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
}

bool setReceiveTimeout(SocketHandle, int) { return false; }

long receiveTimed(SocketHandle, void*, std::size_t) { return -1; }

std::size_t discardPending(SocketHandle socket) {
    // One receive on the non-blocking socket: in the normal case, where nothing is waiting, it
    // fails at once with WSAEWOULDBLOCK.
    char scratch[4096];
    const long received = receiveSome(socket, scratch, sizeof scratch);
    return received > 0 ? static_cast<std::size_t>(received) : 0;
}

bool closeSocket(SocketHandle socket) { return ::closesocket(handle(socket)) == 0; }

}  // namespace qv::platform
