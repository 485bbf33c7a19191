// Serves one connection of the frame protocol: fixed 256-byte requests, 4-byte replies.
#pragma once

#include "session_context.h"

namespace qvsim {

// Runs until the peer closes, the connection fails, a close-after fault fires or a stop is
// requested. The caller owns and closes the descriptor.
void serveFrameConnection(int fd, SessionContext& context);

}  // namespace qvsim
