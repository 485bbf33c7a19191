#include "usb_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qvsim::usb {
namespace {

std::mutex logMutex;
int logFd = STDERR_FILENO;
bool logIsSocket = false;
bool pollFirst = false;  // the shared description, which may block: written only when ready
std::string heldBack;    // the rest of a line the reader took only part of
long lost = 0;           // lines dropped since the last one written

// What the reader takes now of `text`, without waiting.
std::size_t writeSome(const std::string& text) {
    if (text.empty()) return 0;
    if (pollFirst) {
        pollfd entry{logFd, POLLOUT, 0};
        if (poll(&entry, 1, 0) != 1 || (entry.revents & POLLOUT) == 0) return 0;
    }
    ssize_t written;
    do {
        // SIGPIPE is blocked in this process (see main), so a reader gone is only EPIPE.
        written = logIsSocket ? send(logFd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                              : write(logFd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

// With the lock held: the rest of an earlier line first; true when nothing is held back.
bool flushHeldBack() {
    heldBack.erase(0, writeSome(heldBack));
    return heldBack.empty();
}

std::string stamped(const std::string& text) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char time[40];
    std::snprintf(time, sizeof time, "%ld.%06ld", static_cast<long>(now.tv_sec),
                  now.tv_nsec / 1000);
    return std::string("qvsim usb ") + time + " " + text;
}

// With the lock held: writes the line whole, or what the reader takes of it and holds back
// the rest, or counts it lost.
void writeLine(const std::string& line) {
    if (!flushHeldBack()) {
        ++lost;
        return;
    }
    const std::string whole = line + (lost > 0 ? " lost=" + std::to_string(lost) : "") + "\n";
    const std::size_t written = writeSome(whole);
    if (written == 0) {
        ++lost;
        return;
    }
    lost = 0;
    heldBack = whole.substr(written);
}

}  // namespace

void openLog() {
    std::lock_guard<std::mutex> lock(logMutex);
    struct stat status {};
    if (fstat(STDERR_FILENO, &status) != 0) return;
    if (S_ISSOCK(status.st_mode) || S_ISREG(status.st_mode)) {
        logIsSocket = S_ISSOCK(status.st_mode);
        return;  // a file never waits on a reader; a socket is sent to without waiting
    }
    // A pipe or terminal opened anew is a description of its own, whose O_NONBLOCK PROGRAM
    // never sees.
    const int own =
        open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
        logFd = own;
    } else {
        pollFirst = true;
    }
}

void logLine(const std::string& text) {
    const std::string line = stamped(text);
    std::lock_guard<std::mutex> lock(logMutex);
    writeLine(line);
}

void finishLog(int waitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock<std::mutex> lock(logMutex);
    bool countWritten = false;
    for (;;) {
        if (flushHeldBack()) {
            if (lost == 0 || countWritten) return;
            // A line of its own says how many, in place of a `lost=N` on a next line.
            heldBack = stamped(std::to_string(lost) + " log line" + (lost == 1 ? "" : "s") +
                               " lost: standard error had no room") +
                       "\n";
            lost = 0;
            countWritten = true;
            continue;
        }
        if (std::chrono::steady_clock::now() >= end) return;
        lock.unlock();
        pollfd entry{logFd, POLLOUT, 0};
        poll(&entry, 1, 10);
        lock.lock();
    }
}

}  // namespace qvsim::usb
