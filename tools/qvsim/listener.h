// Listening sockets, including the "blackhole" form whose accept queue is kept full so that
// further connection attempts get no answer at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace qvsim {

// Binds and listens on address:port (host byte order) with SO_REUSEADDR. On failure returns
// an invalid descriptor and fills *error with a one-line reason naming the address and port.
UniqueFd openListener(std::uint32_t address, std::uint16_t port, int backlog, std::string* error);

// For a listener made with backlog 0 that is never accepted from: connects filler sockets to it
// until the kernel stops completing handshakes, i.e. until a new SYN is silently dropped. The
// fillers must stay open for as long as the queue is to stay full. False (with *error) if the
// queue could not be filled within a few attempts.
bool fillAcceptQueue(std::uint32_t address, std::uint16_t port, std::vector<UniqueFd>* fillers,
                     std::string* error);

std::string formatAddress(std::uint32_t address);

}  // namespace qvsim
