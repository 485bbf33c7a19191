// Listening sockets, including the "blackhole" form whose accept queue is kept full so that
// further connection attempts get no answer at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace qvsim {

// Binds and listens on address:port (host byte order) with SO_REUSEADDR, and with SO_REUSEPORT
// when `shared` (instruments that may come to share one address, or a quiet network's wildcard
// beside them). On failure returns an invalid descriptor and fills *error with a one-line reason
// naming the address and port.
UniqueFd openListener(std::uint32_t address, std::uint16_t port, int backlog, std::string* error,
                      bool shared = false);

// One listener made with backlog 0 that is never accepted from, to be made a blackhole.
struct BlackholePort {
    std::uint32_t address = 0;  // host byte order
    std::uint16_t port = 0;
    std::vector<UniqueFd> fillers;  // kept open for as long as the queue is to stay full, the
                                    // last attempt (left unanswered) among them
};

// Connects filler sockets to every port, all ports at once, until the kernel stops completing
// handshakes on each: a new connection attempt to it has been left unanswered for a while (its
// SYN silently dropped), which is what a blackhole is asked to do. Takes a few hundred
// milliseconds whatever the number of ports. False (with *error) if a queue could not be filled
// within a few attempts.
bool fillAcceptQueues(std::vector<BlackholePort*>& ports, std::string* error);

std::string formatAddress(std::uint32_t address);

}  // namespace qvsim
