// Standard output on POSIX systems. A pipe, FIFO or terminal is written through a description of
// its own opened with O_NONBLOCK (the host's own description keeps its mode), so a full pipe costs
// the message instead of a wait; a socket is written with MSG_DONTWAIT and MSG_NOSIGNAL; a file
// is written as it is. Around a write to a pipe, SIGPIPE is blocked in the calling thread alone
// and, when the write raised it, taken back with sigtimedwait.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_write.h"
#include "platform/standard_output.h"

namespace qv::platform {
namespace {

bool writeWhole(int fd, const char* text, std::size_t length) {
    ssize_t written;
    do {
        written = ::write(fd, text, length);
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(length);
}

}  // namespace

bool printWithoutWaiting(const char* text, std::size_t length) {
    struct stat status {};
    if (::fstat(STDOUT_FILENO, &status) != 0) return false;
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        return writeWhole(STDOUT_FILENO, text, length);
    }
    if (S_ISSOCK(status.st_mode)) {
        ssize_t sent;
        do {
            sent = ::send(STDOUT_FILENO, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent == static_cast<ssize_t>(length);
    }
    const int own =
        ::open("/proc/self/fd/1", O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
        const bool whole = writeWithoutSigpipe(own, text, length) == static_cast<ssize_t>(length);
        ::close(own);
        return whole;
    }
    // A FIFO whose reader is gone cannot be opened without waiting for one.
    if (errno == ENXIO) return false;
    // Without a description of its own, the shared one is written only when poll says it can take
    // the message now.
    pollfd entry{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&entry, 1, 0) != 1 || (entry.revents & POLLOUT) == 0) return false;
    return writeWithoutSigpipe(STDOUT_FILENO, text, length) == static_cast<ssize_t>(length);
}

}  // namespace qv::platform
