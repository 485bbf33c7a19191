// Thin socket layer used by the Ethernet links. One implementation per platform (POSIX sockets,
// Winsock 2); the protocol logic above it is written once. No call here waits longer than the
// time it is given: sends and receives never wait, except receiveTimed, whose wait the socket's
// own receive time-out bounds.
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

bool setNonBlocking(SocketHandle socket, bool nonBlocking);

enum class ConnectStart { Connected, InProgress, Refused, Failed };

// Starts connecting a non-blocking socket to an IPv4 address given in host byte order
// (192.168.1.2 is 0xC0A80102).
ConnectStart startConnect(SocketHandle socket, std::uint32_t hostOrderAddress, std::uint16_t port);

enum class ConnectWait { Connected, Refused, TimedOut, Failed };

// Waits up to timeoutMs for a connection started by startConnect. A refusal is reported as soon
// as the platform sees it.
ConnectWait waitConnected(SocketHandle socket, int timeoutMs);

enum class WaitResult { Ready, TimedOut, Failed };

// Waits up to timeoutMs until data (or end of stream) can be received.
WaitResult waitReadable(SocketHandle socket, int timeoutMs);

// Waits up to timeoutMs until a send can take more bytes.
WaitResult waitWritable(SocketHandle socket, int timeoutMs);

// Returned by sendSome and receiveSome when the call would have had to wait.
constexpr long kWouldBlock = -2;

// One send call that never waits and never raises SIGPIPE. Returns the bytes taken (possibly
// fewer than length), kWouldBlock when the send buffer is full, or -1 on error.
long sendSome(SocketHandle socket, const void* data, std::size_t length);

// One receive call that never waits. Returns the bytes received, 0 at end of stream,
// kWouldBlock when nothing is waiting, or -1 on error.
long receiveSome(SocketHandle socket, void* buffer, std::size_t length);

// Makes a connected socket's own receives wait at most timeoutMs, so that receiveTimed can wait
// for a reply and take it in one call. False where the platform cannot do that safely (Winsock:
// a timed-out receive leaves the socket in an undefined state); the caller then waits with
// waitReadable and receives with receiveSome.
bool setReceiveTimeout(SocketHandle socket, int timeoutMs);

// One receive that waits at most the time given to setReceiveTimeout. Returns the bytes
// received, 0 at end of stream, kWouldBlock when the time ran out or a signal cut the wait short,
// or -1 on error.
long receiveTimed(SocketHandle socket, void* buffer, std::size_t length);

// Drops bytes already waiting on the connection, without blocking: at most one buffer's worth,
// so that the caller, which repeats while more are waiting, keeps its own time bound. Returns how
// many were dropped; 0 when none were waiting (or at end of stream, or on error).
std::size_t discardPending(SocketHandle socket);

bool closeSocket(SocketHandle socket);

}  // namespace qv::platform
