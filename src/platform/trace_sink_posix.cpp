// POSIX trace sinks. A FIFO, pipe or terminal is written through a description of its own with
// O_NONBLOCK set, so a reader that stops reading costs a dropped line, never a wait; a socket is
// written with MSG_DONTWAIT; a regular file keeps the offset it shares with the host. Around a
// write to a pipe, SIGPIPE is blocked in the calling thread alone and, when the write raised it,
// taken back with sigtimedwait: the host's signal dispositions are never touched.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix_write.h"
#include "platform/trace_sink.h"

namespace qv::platform {
namespace {

enum Kind : int {
    kWrite,         // write(2) never waits on this description (non-blocking, or a regular file)
    kWritePipe,     // the same, to a FIFO or pipe, which may raise SIGPIPE
    kSend,          // a socket: send with MSG_DONTWAIT and MSG_NOSIGNAL
    kPollAndWrite,  // shared with the host and not ours to make non-blocking: write only if ready
    kOwnFile,       // a regular file opened for the trace alone, appending
};

int fdOf(const TraceSink& sink) { return static_cast<int>(sink.handle); }

int writingKind(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode) ? kWritePipe : kWrite;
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
    struct stat status {};
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    *sink = {fd, regular ? kOwnFile : writingKind(fd), true};
    return true;
}

std::size_t writeTraceSome(const TraceSink& sink, const char* data, std::size_t length) {
    const int fd = fdOf(sink);
    if (fd < 0) return 0;
    ssize_t written;
    if (sink.kind == kSend) {
        do {
            written = ::send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (written < 0 && errno == EINTR);
        return written > 0 ? static_cast<std::size_t>(written) : 0;
    }
    if (sink.kind == kPollAndWrite) {
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 0) != 1 || (entry.revents & POLLOUT) == 0) return 0;
    }
    // Only a pipe can raise SIGPIPE; the signal mask is left alone for everything else.
    if (sink.kind == kWritePipe || sink.kind == kPollAndWrite) {
        written = writeWithoutSigpipe(fd, data, length);
    } else {
        do {
            written = ::write(fd, data, length);
        } while (written < 0 && errno == EINTR);
    }
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

bool takeBackTraceBytes(const TraceSink& sink, std::size_t written) {
    // Only a file of the trace's own: standard error's file shares its offset with the host.
    const int fd = fdOf(sink);
    struct stat status {};
    if (sink.kind != kOwnFile || ::fstat(fd, &status) != 0) return false;
    // Appending left the offset at the end of the fragment; it goes only while still last.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    const auto fragment = static_cast<off_t>(written);
    if (end < fragment || status.st_size != end) return false;
    return ::ftruncate(fd, end - fragment) == 0;
}

void closeTraceSink(TraceSink* sink) {
    if (sink->owned && sink->handle >= 0) ::close(fdOf(*sink));
    *sink = {};
}

void guardAcrossFork(void (*acquire)(), void (*release)()) {
    ::pthread_atfork(acquire, release, release);
}

bool readTraceSetting(const char* name, char* buffer, std::size_t capacity, std::size_t* length) {
    const char* value = std::getenv(name);
    if (value == nullptr) return false;
    *length = std::strlen(value);
    if (*length < capacity) std::memcpy(buffer, value, *length + 1);
    return true;
}

}  // namespace qv::platform
