// qvctl's own TCP connection attempts, for scan and doctor: many non-blocking connects in flight
// at once, each settled as connected, refused or failed. One source per platform (POSIX sockets,
// Winsock); the scheduling above it is written once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvctl {

enum class ConnectState { Pending, Connected, Refused, Failed };

// One connection attempt to ip:port (ip with the first octet high), started on construction and
// closed on destruction; only the attempt is made, nothing is sent.
class ConnectAttempt {
  public:
    ConnectAttempt(std::uint32_t ip, std::uint16_t port);
    ~ConnectAttempt();
    ConnectAttempt(const ConnectAttempt&) = delete;
    ConnectAttempt& operator=(const ConnectAttempt&) = delete;

    ConnectState state() const { return state_; }

  private:
    friend void waitForAttempts(ConnectAttempt* const* attempts, std::size_t count, int timeoutMs);
    std::intptr_t socket_ = -1;
    ConnectState state_ = ConnectState::Failed;
};

// Waits up to timeoutMs until at least one of the pending attempts settles, and records how every
// settled one ended. Returns at once when none is pending.
void waitForAttempts(ConnectAttempt* const* attempts, std::size_t count, int timeoutMs);

}  // namespace qvctl
