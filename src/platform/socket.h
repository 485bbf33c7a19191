// Thin socket layer used by the Ethernet links. One implementation per platform (POSIX sockets,
// Winsock 2); the protocol logic above it is written once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::platform {

// Holds a POSIX descriptor or a Winsock SOCKET; both fit a pointer-sized signed integer, and the
// invalid value of either is -1.
using SocketHandle = std::intptr_t;
constexpr SocketHandle kInvalidSocket = -1;

// Starts the platform's socket library (Winsock 2.2; nothing to do on POSIX). Called by every
// connection attempt; never balanced by a clean-up call.
bool startSocketLibrary();

// Creates an IPv4 stream socket with the given protocol number (close-on-exec, Nagle off).
// Returns kInvalidSocket on failure.
SocketHandle openStreamSocket(int protocol);

// Binds to any local address and an ephemeral port.
bool bindToAnyLocalAddress(SocketHandle socket);

// Converts dotted-decimal text to an IPv4 address in network byte order. Host names are not
// resolved; text that does not convert (or the broadcast address it maps to) gives false.
bool parseDottedAddress(const char* text, std::uint32_t* networkOrderAddress);

bool setNonBlocking(SocketHandle socket, bool nonBlocking);

enum class ConnectStart { Connected, InProgress, Failed };
ConnectStart startConnect(SocketHandle socket, std::uint32_t networkOrderAddress,
                          std::uint16_t port);

enum class WaitResult { Ready, TimedOut, Failed };

// Waits up to timeoutMs for a connection started by startConnect. Ready only when the connection
// is established; a refusal is reported as Failed as soon as the platform sees it.
WaitResult waitConnected(SocketHandle socket, int timeoutMs);

// Waits up to timeoutMs until data (or end of stream) can be received.
WaitResult waitReadable(SocketHandle socket, int timeoutMs);

// One send call; never raises SIGPIPE. Returns the bytes sent or -1.
long sendOnce(SocketHandle socket, const void* data, std::size_t length);

// One receive call. Returns the bytes received, 0 at end of stream, or -1.
long receiveOnce(SocketHandle socket, void* buffer, std::size_t length);

// Drops whatever bytes are already waiting on the connection, without blocking.
void discardPending(SocketHandle socket);

bool closeSocket(SocketHandle socket);

}  // namespace qv::platform
