// POSIX trace sinks. A FIFO, pipe or terminal is written through a description of its own with
// O_NONBLOCK set, so a reader that stops reading costs a dropped line, never a wait; a socket is
// written with MSG_DONTWAIT; a regular file keeps the offset it shares with the host. Around a
// write to a pipe, SIGPIPE is blocked in the calling thread alone and, when the write raised it,
// taken back with sigtimedwait: the host's signal dispositions are never touched.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/trace_sink.h"

namespace qv::platform {
namespace {

enum Kind : int {
    kWrite,        // write(2) never waits on this description (non-blocking, or a regular file)
    kWritePipe,    // the same, to a FIFO or pipe, which may raise SIGPIPE
    kSend,         // a socket: send with MSG_DONTWAIT and MSG_NOSIGNAL
    kPollAndWrite  // shared with the host and not ours to make non-blocking: write only if ready
};

int fdOf(const TraceSink& sink) { return static_cast<int>(sink.handle); }

int writingKind(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode) ? kWritePipe : kWrite;
}

// One write with SIGPIPE held off this thread; a SIGPIPE that the write itself raised is
// consumed, one that was already pending is left for the host.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t length) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ssize_t written;
    do {
        written = ::write(fd, data, length);
    } while (written < 0 && errno == EINTR);
    const int error = errno;
    if (written < 0 && error == EPIPE && !alreadyPending) {
        const timespec now{0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

void describe(int error, char* why, std::size_t capacity) {
    if (capacity == 0) return;
    // A FIFO opened without waiting fails with ENXIO while nobody reads it.
    const char* text = error == ENXIO ? "no process has it open for reading" : std::strerror(error);
    std::snprintf(why, capacity, "%s", text);
}

}  // namespace

bool openStandardErrorSink(TraceSink* sink) {
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0) return false;
    if (S_ISSOCK(status.st_mode) || S_ISREG(status.st_mode)) {
        const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) return false;
        *sink = {copy, S_ISSOCK(status.st_mode) ? kSend : kWrite, true};
        return true;
    }
    // A pipe or terminal opened anew is a description of its own, whose O_NONBLOCK the host never
    // sees. Where that is not possible, the shared one is written only when poll says it is ready.
    const int own =
        ::open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
        *sink = {own, writingKind(own), true};
        return true;
    }
    const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return false;
    *sink = {copy, kPollAndWrite, true};
    return true;
}

bool openTraceFile(const char* path, TraceSink* sink, char* why, std::size_t whyCapacity) {
    const int fd =
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        describe(errno, why, whyCapacity);
        return false;
    }
    *sink = {fd, writingKind(fd), true};
    return true;
}

bool writeTraceLine(const TraceSink& sink, const char* data, std::size_t length) {
    const int fd = fdOf(sink);
    if (fd < 0) return false;
    if (sink.kind == kSend) {
        ssize_t sent;
        do {
            sent = ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent == static_cast<ssize_t>(length);
    }
    if (sink.kind == kPollAndWrite) {
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 0) != 1 || (entry.revents & POLLOUT) == 0) return false;
    }
    // Only a pipe can raise SIGPIPE; the signal mask is left alone for everything else.
    if (sink.kind != kWrite)
        return writeWithoutSigpipe(fd, data, length) == static_cast<ssize_t>(length);
    ssize_t written;
    do {
        written = ::write(fd, data, length);
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(length);
}

void closeTraceSink(TraceSink* sink) {
    if (sink->owned && sink->handle >= 0) ::close(fdOf(*sink));
    *sink = {};
}

}  // namespace qv::platform
