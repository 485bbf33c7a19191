// The socket calls of the scripted peer and of the descriptor checks, one implementation per
// platform: POSIX sockets (peer_socket_posix.cpp) and Winsock 2 for the Windows build, which runs
// under Wine (peer_socket_windows.cpp). The peer's logic above them is written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ethtest::net {

// A POSIX descriptor or a Winsock SOCKET; -1 for none on both.
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

struct Listener {
    Socket socket = kNoSocket;
    bool needsPrivilege = false;  // the port is below 1024 and the process may not bind it
    bool addressInUse = false;
    std::string error;  // empty when listening
};

// A TCP socket listening on address:port (address reuse on, the platform's longest backlog).
Listener listenOn(const std::string& address, std::uint16_t port);

// Accepts one connection, with Nagle's algorithm off. kNoSocket when none could be accepted.
Socket acceptConnection(Socket listener);

// One receive: the bytes received, 0 at the end of the stream, -1 on failure. An interrupted call
// is repeated.
long receive(Socket socket, void* buffer, std::size_t length);

// One send; never raises SIGPIPE. The bytes sent, or -1.
long send(Socket socket, const void* data, std::size_t length);

// Waits up to timeoutMs until every byte sent on the connection has reached the other end's
// receive queue (POSIX: nothing left unacknowledged). On Windows it returns at once: there a send
// to loopback that has returned has delivered its bytes already.
bool waitDelivered(Socket socket, int timeoutMs);

void close(Socket socket);

// A signal from one thread that ends every wait of waitReadable that names it, then and later.
class Wakeup {
  public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    bool valid() const { return readable_ != kNoSocket; }
    const std::string& error() const { return error_; }
    void signal();

    Socket handle() const { return readable_; }

  private:
    Socket readable_ = kNoSocket;
    Socket writable_ = kNoSocket;
    std::string error_;
};

enum class WaitOutcome { Ready, TimedOut, Woken, Failed };

// Waits up to timeoutMs until one of `sockets` can be received from (data, end of stream or an
// error) or `stop` was signalled; *ready (sized like `sockets`) says which ones on Ready.
WaitOutcome waitReadable(const std::vector<Socket>& sockets, const Wakeup& stop, int timeoutMs,
                         std::vector<bool>* ready);

// How many sockets this process has open (POSIX: all its descriptors; Windows: its socket
// handles), to check that the library leaks none. -1 when it cannot be told.
int openSocketCount();

}  // namespace ethtest::net
