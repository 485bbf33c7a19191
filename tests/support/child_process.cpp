// The parts of ChildProcess that do not depend on the platform: collecting what a program wrote.
#include "support/child_process.h"

#include <chrono>

namespace qvtest {

// Collects a program's output under one mutex, so a writing thread and waiting threads can share
// it. Appended stdout stays in pendingOut_ until a newline completes a line: "ab\ncd" yields the
// line "ab" and leaves "cd" for the next append. Each writer releases the mutex before it
// notifies, so woken waiters need not block on it. After end(), waits return without using up
// their timeout.
void OutputLog::appendOut(const char* data, std::size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pendingOut_.append(data, size);
        for (std::size_t end; (end = pendingOut_.find('\n')) != std::string::npos;) {
            lines_.push_back(pendingOut_.substr(0, end));
            pendingOut_.erase(0, end + 1);
        }
    }
    changed_.notify_all();
}

void OutputLog::appendErr(const char* data, std::size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        errText_.append(data, size);
    }
    changed_.notify_all();
}

void OutputLog::end() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pendingOut_.empty()) lines_.push_back(pendingOut_);
        pendingOut_.clear();
        ended_ = true;
    }
    changed_.notify_all();
}

// pred runs with mutex_ held, so it must not call back into this log. It is evaluated again after
// the wait, because the end of output or a timeout can finish the wait without a match.
bool OutputLog::waitUntil(int timeoutMs, const LinePredicate& pred) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return pred(lines_) || ended_; });
    return pred(lines_);
}

bool OutputLog::waitEnded(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_; });
}

bool OutputLog::ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

std::vector<std::string> OutputLog::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::string OutputLog::errText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errText_;
}

}  // namespace qvtest
