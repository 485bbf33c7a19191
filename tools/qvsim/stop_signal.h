// Process-wide stop request raised by SIGINT/SIGTERM. A self-pipe turns the signal into a
// descriptor that every thread can include in its poll() set, so blocking waits end promptly.
#pragma once

#include "unique_fd.h"

namespace qvsim {

class StopSignal {
  public:
    // Creates the pipe and installs the handlers for SIGINT and SIGTERM; ignores SIGPIPE.
    // Only one instance may exist at a time. Returns false if the pipe cannot be made.
    bool install();

    // Becomes readable once a stop was requested and stays readable from then on.
    int fd() const { return readEnd_.get(); }

    bool requested() const;

    // Sleeps up to ms milliseconds; returns true early (and at once) when a stop was requested.
    bool waitFor(int ms) const;

    // Raises the stop from inside the program, as a signal would.
    void request() const;

  private:
    UniqueFd readEnd_;
    UniqueFd writeEnd_;
};

}  // namespace qvsim
