// Winsock 2. Every connection attempt starts the socket library (the count is never balanced, so
// it stays started for the life of the process). A refused connection shows up in select's
// exception set.
#include <winsock2.h>
#include <ws2tcpip.h>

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
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = 0;
    return ::bind(handle(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

bool parseDottedAddress(const char* text, std::uint32_t* networkOrderAddress) {
    const unsigned long address = ::inet_addr(text);
    if (address == INADDR_NONE) return false;
    *networkOrderAddress = static_cast<std::uint32_t>(address);
    return true;
}

bool setNonBlocking(SocketHandle socket, bool nonBlocking) {
    u_long mode = nonBlocking ? 1 : 0;
    return ::ioctlsocket(handle(socket), FIONBIO, &mode) == 0;
}

ConnectStart startConnect(SocketHandle socket, std::uint32_t networkOrderAddress,
                          std::uint16_t port) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = networkOrderAddress;
    remote.sin_port = htons(port);
    if (::connect(handle(socket), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
        return ConnectStart::Connected;
    }
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::InProgress : ConnectStart::Failed;
}

WaitResult waitConnected(SocketHandle socket, int timeoutMs) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(handle(socket), &writable);
    FD_SET(handle(socket), &failed);
    timeval limit = toTimeval(timeoutMs);
    const int result = ::select(0, nullptr, &writable, &failed, &limit);
    if (result == 0) return WaitResult::TimedOut;
    if (result < 0) return WaitResult::Failed;
    if (FD_ISSET(handle(socket), &failed)) return WaitResult::Failed;
    return FD_ISSET(handle(socket), &writable) ? WaitResult::Ready : WaitResult::Failed;
}

WaitResult waitReadable(SocketHandle socket, int timeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle(socket), &readable);
    timeval limit = toTimeval(timeoutMs);
    const int result = ::select(0, &readable, nullptr, nullptr, &limit);
    if (result == 0) return WaitResult::TimedOut;
    return result < 0 ? WaitResult::Failed : WaitResult::Ready;
}

long sendOnce(SocketHandle socket, const void* data, std::size_t length) {
    const int sent =
        ::send(handle(socket), static_cast<const char*>(data), static_cast<int>(length), 0);
    return sent == SOCKET_ERROR ? -1 : sent;
}

long receiveOnce(SocketHandle socket, void* buffer, std::size_t length) {
    const int received =
        ::recv(handle(socket), static_cast<char*>(buffer), static_cast<int>(length), 0);
    return received == SOCKET_ERROR ? -1 : received;
}

void discardPending(SocketHandle socket) {
    // Asking how much is waiting costs one call in the normal case, where nothing is.
    char scratch[1024];
    for (;;) {
        u_long waiting = 0;
        if (::ioctlsocket(handle(socket), FIONREAD, &waiting) != 0 || waiting == 0) return;
        const int chunk = waiting < sizeof scratch ? static_cast<int>(waiting) : sizeof scratch;
        if (::recv(handle(socket), scratch, chunk, 0) <= 0) return;
    }
}

bool closeSocket(SocketHandle socket) { return ::closesocket(handle(socket)) == 0; }

}  // namespace qv::platform
