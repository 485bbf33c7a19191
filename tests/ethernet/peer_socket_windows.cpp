// Winsock 2, for the Windows build of the Ethernet tests, which runs under Wine. The wake-up is a
// UDP socket on 127.0.0.1 that a signal sends one datagram to, so that WSAPoll can wait for it
// beside the TCP sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "peer_socket.h"

namespace ethtest::net {
namespace {

SOCKET handle(Socket socket) { return static_cast<SOCKET>(socket); }

// The socket library is started once for the process and stays started.
void startSockets() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

std::string errorText(const char* what, int code) {
    return std::string(what) + ": Winsock error " + std::to_string(code);
}

}  // namespace

Listener listenOn(const std::string& address, std::uint16_t port) {
    startSockets();
    Listener listener;
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        listener.error = errorText("socket", WSAGetLastError());
        return listener;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    const BOOL on = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(socket, SOMAXCONN) != 0) {
        const int error = WSAGetLastError();
        ::closesocket(socket);
        listener.needsPrivilege = error == WSAEACCES;
        listener.addressInUse = error == WSAEADDRINUSE;
        listener.error =
            errorText(("cannot listen on " + address + ":" + std::to_string(port)).c_str(), error);
        return listener;
    }
    listener.socket = static_cast<Socket>(socket);
    return listener;
}

Socket acceptConnection(Socket listener) {
    const SOCKET socket = ::accept(handle(listener), nullptr, nullptr);
    if (socket == INVALID_SOCKET) return kNoSocket;
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
    const BOOL on = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return static_cast<Socket>(socket);
}

long receive(Socket socket, void* buffer, std::size_t length) {
    const int count =
        ::recv(handle(socket), static_cast<char*>(buffer), static_cast<int>(length), 0);
    return count == SOCKET_ERROR ? -1 : count;
}

long send(Socket socket, const void* data, std::size_t length) {
    const int count =
        ::send(handle(socket), static_cast<const char*>(data), static_cast<int>(length), 0);
    return count == SOCKET_ERROR ? -1 : count;
}

bool waitDelivered(Socket, int) { return true; }

void close(Socket socket) { ::closesocket(handle(socket)); }

Wakeup::Wakeup() {
    startSockets();
    const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (socket == INVALID_SOCKET) {
        error_ = errorText("wake-up socket", WSAGetLastError());
        return;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof local;
    // Bound to a free port, then connected to itself: a send makes it readable.
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        ::connect(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        error_ = errorText("wake-up socket", WSAGetLastError());
        ::closesocket(socket);
        return;
    }
    readable_ = writable_ = static_cast<Socket>(socket);
}

Wakeup::~Wakeup() {
    if (readable_ != kNoSocket) ::closesocket(static_cast<SOCKET>(readable_));
}

void Wakeup::signal() {
    if (writable_ == kNoSocket) return;
    const char stop = 's';
    ::send(static_cast<SOCKET>(writable_), &stop, 1, 0);
}

WaitOutcome waitReadable(const std::vector<Socket>& sockets, const Wakeup& stop, int timeoutMs,
                         std::vector<bool>* ready) {
    std::vector<WSAPOLLFD> entries;
    for (const Socket socket : sockets) entries.push_back({handle(socket), POLLRDNORM, 0});
    entries.push_back({handle(stop.handle()), POLLRDNORM, 0});
    const int count = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeoutMs);
    if (count < 0) return WaitOutcome::Failed;
    if (count == 0) return WaitOutcome::TimedOut;
    if (entries.back().revents != 0) return WaitOutcome::Woken;
    if (ready != nullptr) {
        ready->assign(sockets.size(), false);
        for (std::size_t i = 0; i < sockets.size(); ++i) (*ready)[i] = entries[i].revents != 0;
    }
    return WaitOutcome::Ready;
}

// Socket handles are kernel handles, multiples of 4 from 4 on, and a process of these tests holds
// a few hundred handles at most; getsockopt tells a socket from any other handle or a free value.
int openSocketCount() {
    startSockets();
    constexpr std::uintptr_t kHighestHandle = 0x10000;
    int count = 0;
    for (std::uintptr_t value = 4; value < kHighestHandle; value += 4) {
        int type = 0;
        int size = sizeof type;
        if (::getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE,
                         reinterpret_cast<char*>(&type), &size) == 0) {
            ++count;
        }
    }
    return count;
}

}  // namespace ethtest::net
