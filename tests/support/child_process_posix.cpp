// ChildProcess on POSIX: posix_spawn with stdin from /dev/null and stdout and stderr through
// pipes that a reader thread drains into the OutputLog.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/child_process.h"
#include "support/posix_pipe.h"

extern char** environ;

namespace qvtest {
namespace {

using Clock = std::chrono::steady_clock;

// Puts both kinds of ending into one number: exit(3) gives 3, death by SIGKILL gives 128 + 9 =
// 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// While the program is not yet reaped, pid is positive and exitCode empty; reaping sets exitCode
// and puts pid back to -1. Only readerStop is meant to be written while the reader thread runs,
// hence the atomic.
struct ChildProcess::Platform {
    Pipe out;
    Pipe err;
    pid_t pid = -1;
    std::optional<int> exitCode;
    std::thread reader;
    std::atomic<bool> readerStop{false};

    void readOutput(OutputLog& log) {
        bool outOpen = true;
        bool errOpen = true;
        char buffer[4096];
        while ((outOpen || errOpen) && !readerStop) {
            // poll skips entries with a negative descriptor, so a stream that has ended is left
            // out while the other is still read.
            pollfd entries[2] = {{outOpen ? out.readEnd() : -1, POLLIN, 0},
                                 {errOpen ? err.readEnd() : -1, POLLIN, 0}};
            // Wake up now and then so a destructor's stop request is seen even if a
            // grandchild kept the pipes open.
            if (::poll(entries, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // Any event leads to a read, not just POLLIN: a closed pipe may report only a
                // hang-up, and the read returning 0 is what marks it as ended.
                if (entries[i].revents == 0) continue;
                const ssize_t got = ::read(entries[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    (i == 0 ? outOpen : errOpen) = false;
                    continue;
                }
                if (i == 0) {
                    log.appendOut(buffer, static_cast<std::size_t>(got));
                } else {
                    log.appendErr(buffer, static_cast<std::size_t>(got));
                }
            }
        }
        log.end();
    }
};

ChildProcess::ChildProcess() : platform_(std::make_unique<Platform>()) {}

ChildProcess::~ChildProcess() {
    // The program is stopped first, so its last output can still be read. The thread must be
    // joined before the members go, because it uses both the log and the pipes, and destroying a
    // joinable std::thread ends the process.
    terminate(2000);
    platform_->readerStop = true;
    if (platform_->reader.joinable()) platform_->reader.join();
}

bool ChildProcess::spawn(const std::vector<std::string>& argv, std::string* error) {
    Platform& p = *platform_;
    if (!p.out.valid() || !p.err.valid()) {
        *error = "cannot create pipes: " + std::string(std::strerror(errno));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, p.out.writeEnd(), 1);
    posix_spawn_file_actions_adddup2(&actions, p.err.writeEnd(), 2);

    std::vector<char*> rawArgs;
    for (const std::string& arg : argv) rawArgs.push_back(const_cast<char*>(arg.c_str()));
    // The argument array must end with a null pointer. The other entries point into argv's
    // strings, which outlive the call.
    rawArgs.push_back(nullptr);
    const int rc = posix_spawn(&p.pid, rawArgs[0], &actions, nullptr, rawArgs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its own write ends: while they stay open, the reader never sees
    // the end of the output, even after the program has exited.
    p.out.closeWrite();
    p.err.closeWrite();
    // posix_spawn returns its error number directly, so the message uses rc and not errno.
    if (rc != 0) {
        // After a failed start the pid has no defined value; -1 makes waitExit and terminate
        // return without touching another process.
        p.pid = -1;
        *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return false;
    }
    p.reader = std::thread([this] { platform_->readOutput(output_); });
    return true;
}

long ChildProcess::pid() const { return platform_->pid; }

std::optional<int> ChildProcess::waitExit(int timeoutMs) {
    Platform& p = *platform_;
    // A process can be reaped only once, so later calls answer from the stored code.
    if (p.exitCode) return p.exitCode;
    if (p.pid < 0) return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // A process descriptor becomes readable when the process ends: that is what is waited on.
    // Kernels before 5.3 have none; there the status is looked at every few milliseconds.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
    for (;;) {
        int status = 0;
        // Looking at the status before the clock means that even a timeout of 0 notices a program
        // that has already ended.
        const pid_t done = ::waitpid(p.pid, &status, WNOHANG);
        if (done == p.pid || (done < 0 && errno != EINTR)) {
            if (process >= 0) ::close(process);
            // If waitpid fails for good, for example because the child was reaped elsewhere, the
            // code is recorded as -1 and waiting stops.
            p.exitCode = done == p.pid ? decodeStatus(status) : -1;
            // Once reaped, the number may be given to a new process, so it must not be signalled
            // again.
            p.pid = -1;
            return p.exitCode;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            if (process >= 0) ::close(process);
            return std::nullopt;
        }
        if (process >= 0) {
            pollfd entry{process, POLLIN, 0};
            ::poll(&entry, 1, static_cast<int>(left));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

std::optional<int> ChildProcess::terminate(int graceMs, int signal) {
    Platform& p = *platform_;
    if (p.exitCode) return p.exitCode;
    if (p.pid < 0) return std::nullopt;
    ::kill(p.pid, signal);
    if (auto code = waitExit(graceMs)) return code;
    ::kill(p.pid, SIGKILL);
    // Reaps the killed program so that no zombie stays behind, and normally stores 137 for later
    // calls. This call still returns nullopt, which tells the caller that force was needed.
    waitExit(2000);
    return std::nullopt;
}

}  // namespace qvtest
