// Serves one connection of the command protocol: the encoding probe and register reads and
// writes in either encoding, answered in binary.
#pragma once

#include <cstdint>

#include "session_context.h"

namespace qvsim {

// Runs until the peer closes, the connection fails, a closing fault fires or a stop is
// requested. The caller owns and closes the descriptor; connection is its 1-based number among
// this port's connections.
void serveCommandConnection(int fd, std::uint64_t connection, SessionContext& context);

}  // namespace qvsim
