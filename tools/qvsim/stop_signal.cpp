#include "stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace qvsim {
namespace {

// Write end of the self-pipe, for the signal handler (which can only touch plain globals).
volatile sig_atomic_t gStopWriteFd = -1;

void onStopSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    // The pipe is never drained, so one byte keeps it readable; a full pipe is fine too.
    if (gStopWriteFd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(gStopWriteFd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

bool StopSignal::install() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    readEnd_.reset(fds[0]);
    writeEnd_.reset(fds[1]);
    gStopWriteFd = writeEnd_.get();

    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    return true;
}

bool StopSignal::requested() const { return waitFor(0); }

bool StopSignal::waitFor(int ms) const {
    pollfd entry{readEnd_.get(), POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&entry, 1, ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

void StopSignal::request() const { onStopSignal(0); }

}  // namespace qvsim
