// The process's standard output, for the library's one printed message. Nothing here waits on
// the reader: a message the output cannot take at once is dropped whole, and a pipe whose reader
// went away raises no signal in the host. One source per platform.
#pragma once

#include <cstddef>

namespace qv::platform {

// Writes the `length` bytes of `text` (a short message, far below a pipe's atomic write size) to
// standard output at once, straight to the descriptor and not through the host's buffered
// stream. False, with nothing written, when standard output is missing, full or has no reader.
// The host's descriptors, their modes and its signal dispositions stay as they are.
bool printWithoutWaiting(const char* text, std::size_t length);

}  // namespace qv::platform
