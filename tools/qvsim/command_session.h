// Serves one connection of the command protocol: the encoding probe and register reads and
// writes in either encoding, answered in binary.
#pragma once

#include "session_context.h"

namespace qvsim {

// Runs until the peer closes, the connection fails, a close-after fault fires or a stop is
// requested. The caller owns and closes the descriptor.
void serveCommandConnection(int fd, SessionContext& context);

}  // namespace qvsim
