// The log of qvsim usb on standard error, written without ever waiting for its reader: a line
// the reader has no room for is dropped and counted, and the next line written ends in
// `lost=N`. So a reader that stops reading (a pipe nobody empties) never holds up the transfers
// or the end of the run. Lines of several threads never interleave.
#pragma once

#include <string>

namespace qvsim::usb {

// Reaches standard error through a description of its own where it can (so PROGRAM, which
// shares standard error, keeps its own blocking writes). Called once, before any line.
void openLog();

// One line, "qvsim usb SECONDS TEXT", with the monotonic time as the library's trace writes it.
void logLine(const std::string& text);

// At the end of the run: waits at most `waitMs` for the reader to take what is still held back
// and the count of the lines lost, which is then written as a line of its own.
void finishLog(int waitMs);

}  // namespace qvsim::usb
