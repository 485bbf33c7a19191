#include "support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace qvtest {
namespace {

constexpr int kListenTimeoutMs = 5000;
constexpr int kAddressAttempts = 4;
constexpr int kExitBindFailed = 3;
constexpr const char* kListeningPrefix = "qvsim: listening on ";

using Clock = std::chrono::steady_clock;

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

class Pipe {
  public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool valid() const { return fds_[0] >= 0; }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeRead() { closeOne(0); }
    void closeWrite() { closeOne(1); }

  private:
    void closeOne(int i) {
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = -1;
    }
    int fds_[2];
};

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// One spawned program with its stdout and stderr collected by a reader thread.
class ChildProcess {
  public:
    ChildProcess() = default;
    ~ChildProcess() {
        terminate(2000);
        readerStop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Returns false (with *error) when the program could not be started.
    bool spawn(const std::vector<std::string>& argv, std::string* error) {
        if (!out_.valid() || !err_.valid()) {
            *error = "cannot create pipes: " + std::string(std::strerror(errno));
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_.writeEnd(), 1);
        posix_spawn_file_actions_adddup2(&actions, err_.writeEnd(), 2);

        std::vector<char*> rawArgs;
        for (const std::string& arg : argv) rawArgs.push_back(const_cast<char*>(arg.c_str()));
        rawArgs.push_back(nullptr);
        const int rc = posix_spawn(&pid_, rawArgs[0], &actions, nullptr, rawArgs.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        out_.closeWrite();
        err_.closeWrite();
        if (rc != 0) {
            pid_ = -1;
            *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
            return false;
        }
        reader_ = std::thread([this] { readOutput(); });
        return true;
    }

    pid_t pid() const { return pid_; }

    // Waits until pred(lines) holds, output has ended, or the time is up; returns pred's value.
    template <typename Pred>
    bool waitUntil(int timeoutMs, Pred pred) const {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return pred(lines_) || outputEnded_; });
        return pred(lines_);
    }

    // Waits up to timeoutMs until the program has closed its stdout and stderr.
    bool waitOutputEnd(int timeoutMs) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return outputEnded_; });
    }

    bool outputEnded() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return outputEnded_;
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    std::string errText() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errText_;
    }

    // Waits up to timeoutMs for the process to end by itself; its exit code, or nullopt.
    std::optional<int> waitExit(int timeoutMs) {
        if (exitCode_) return exitCode_;
        if (pid_ < 0) return std::nullopt;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                exitCode_ = done == pid_ ? decodeStatus(status) : -1;
                pid_ = -1;
                return exitCode_;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The signal, then SIGKILL after graceMs. The exit code if it ended in time by itself.
    std::optional<int> terminate(int graceMs, int signal = SIGTERM) {
        if (exitCode_) return exitCode_;
        if (pid_ < 0) return std::nullopt;
        ::kill(pid_, signal);
        if (auto code = waitExit(graceMs)) return code;
        ::kill(pid_, SIGKILL);
        waitExit(2000);
        return std::nullopt;
    }

  private:
    void readOutput() {
        std::string pendingOut;
        bool outOpen = true;
        bool errOpen = true;
        char buffer[4096];
        while ((outOpen || errOpen) && !readerStop_) {
            pollfd entries[2] = {{outOpen ? out_.readEnd() : -1, POLLIN, 0},
                                 {errOpen ? err_.readEnd() : -1, POLLIN, 0}};
            // Wake up now and then so a destructor's stop request is seen even if a
            // grandchild kept the pipes open.
            if (::poll(entries, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (entries[i].revents == 0) continue;
                const ssize_t got = ::read(entries[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    (i == 0 ? outOpen : errOpen) = false;
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                if (i == 1) {
                    errText_.append(buffer, static_cast<std::size_t>(got));
                    continue;
                }
                pendingOut.append(buffer, static_cast<std::size_t>(got));
                for (std::size_t end; (end = pendingOut.find('\n')) != std::string::npos;) {
                    lines_.push_back(pendingOut.substr(0, end));
                    pendingOut.erase(0, end + 1);
                }
            }
            cv_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (!pendingOut.empty()) lines_.push_back(pendingOut);
        outputEnded_ = true;
        cv_.notify_all();
    }

    Pipe out_;
    Pipe err_;
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    std::thread reader_;
    std::atomic<bool> readerStop_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string errText_;
    bool outputEnded_ = false;
};

std::string loopbackAddressFor(const std::string& key) {
    std::uint64_t hash = fnv1a(key);
    std::string address = "127";
    for (int i = 0; i < 3; ++i) {
        address += "." + std::to_string(1 + hash % 254);
        hash /= 254;
    }
    return address;
}

std::string currentTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "qvtest";
    return std::string(info->test_suite_name()) + "." + info->name();
}

SimExit runSimToExit(const std::vector<std::string>& args, int timeoutMs) {
    std::vector<std::string> argv = {QVSIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    SimExit result;
    ChildProcess child;
    if (!child.spawn(argv, &result.err)) return result;
    const std::optional<int> code = child.waitExit(timeoutMs);
    if (!code) child.terminate(0);
    child.waitOutputEnd(1000);
    result.exited = code.has_value();
    result.exitCode = code.value_or(-1);
    for (const std::string& line : child.lines()) result.out += line + "\n";
    result.err += child.errText();
    return result;
}

SimProcess::SimProcess(std::vector<std::string> args, const std::string& salt) {
    const std::string baseKey = currentTestName() + (salt.empty() ? "" : "#" + salt);
    for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
        address_ =
            loopbackAddressFor(attempt == 0 ? baseKey : baseKey + "@" + std::to_string(attempt));
        std::vector<std::string> argv = {QVSIM_PATH, "--address", address_};
        argv.insert(argv.end(), args.begin(), args.end());

        child_ = std::make_unique<ChildProcess>();
        std::string error;
        if (!child_->spawn(argv, &error)) {
            failure_ = error;
            return;
        }
        const bool listening =
            child_->waitUntil(kListenTimeoutMs, [](const std::vector<std::string>& lines) {
                for (const std::string& line : lines) {
                    if (line.rfind(kListeningPrefix, 0) == 0) return true;
                }
                return false;
            });
        if (listening) {
            state_ = State::Running;
            return;
        }

        const std::optional<int> code = child_->waitExit(child_->outputEnded() ? 1000 : 0);
        const std::string err = child_->errText();
        if (!code) {
            child_->terminate(0);
            failure_ = "qvsim did not report listening within 5 s; stderr: " + err;
            return;
        }
        failure_ = "qvsim exited with code " + std::to_string(*code) + ": " + err;
        if (*code == kExitBindFailed && err.find("Permission denied") != std::string::npos) {
            state_ = State::NeedsRoot;
            return;
        }
        if (*code != kExitBindFailed || err.find("Address already in use") == std::string::npos) {
            return;
        }
    }
}

SimProcess::~SimProcess() = default;

pid_t SimProcess::pid() const { return child_ ? child_->pid() : -1; }

std::vector<std::string> SimProcess::lines() const {
    return child_ ? child_->lines() : std::vector<std::string>{};
}

std::string SimProcess::stderrText() const { return child_ ? child_->errText() : ""; }

std::optional<std::string> SimProcess::waitForLine(const std::string& substring,
                                                   int timeoutMs) const {
    if (!child_) return std::nullopt;
    std::optional<std::string> found;
    child_->waitUntil(timeoutMs, [&](const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            if (line.find(substring) != std::string::npos) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool SimProcess::waitForLineCount(const std::string& substring, std::size_t count,
                                  int timeoutMs) const {
    if (!child_) return false;
    return child_->waitUntil(timeoutMs, [&](const std::vector<std::string>& lines) {
        std::size_t matches = 0;
        for (const std::string& line : lines) {
            if (line.find(substring) != std::string::npos) ++matches;
        }
        return matches >= count;
    });
}

std::vector<std::vector<std::uint8_t>> SimProcess::rxOf(const std::string& kind) const {
    const std::string prefix = kind + " rx=";
    std::vector<std::vector<std::uint8_t>> messages;
    for (const std::string& line : lines()) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = prefix.size(); i + 1 < line.size() && line[i] != ' '; i += 2) {
            const int high = hexValue(line[i]);
            const int low = hexValue(line[i + 1]);
            if (high < 0 || low < 0) break;
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
        messages.push_back(std::move(bytes));
    }
    return messages;
}

std::optional<int> SimProcess::stop(int timeoutMs, int signal) {
    return child_ ? child_->terminate(timeoutMs, signal) : std::nullopt;
}

}  // namespace qvtest
