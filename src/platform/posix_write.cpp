/*
 * Blocks SIGPIPE, writes, takes back the signal a broken pipe raised, and only then restores the
 * mask, so it is not delivered.
 */
#include "platform/posix_write.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace qv::platform {

ssize_t writeWithoutSigpipe(int fd, const void* data, std::size_t length) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // Must be read before the write: afterwards the host's own SIGPIPE would look the same.
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t written;
    do {
        written = ::write(fd, data, length);
    } while (written < 0 && errno == EINTR);
    // Saved because the signal calls below can overwrite errno.
    const int error = errno;
    if (written < 0 && error == EPIPE && !alreadyPending) {
        // With a zero time-out sigtimedwait only polls, so it cannot block here.
        const timespec now{0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

}  // namespace qv::platform
