// runQvctl on POSIX: posix_spawn with stdout and stderr through pipes.
#include "qvctl_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/posix_pipe.h"

// Starts qvctl as a child process, gathers what it writes to both streams until they close or the
// deadline passes, then waits for its exit and reports the code and the elapsed time. One
// deadline, fixed before the pipes are made, bounds reading and waiting together, so slow output
// leaves less time for the exit. Once it has passed, the child is killed and reaped, and finished
// is not set.
extern char** environ;

namespace qvctltest {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A death by signal becomes 128 plus the signal number, as shells report it: SIGABRT (6) gives
    // 134.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

RunResult runQvctl(const std::vector<std::string>& args, int timeoutMs) {
    RunResult result;
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::milliseconds(timeoutMs);
    qvtest::Pipe out;
    qvtest::Pipe err;
    if (!out.valid() || !err.valid()) {
        result.err = "cannot create pipes";
        return result;
    }

    std::vector<std::string> argv = {QVCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> rawArgs;
    // The pointers lead into the strings of argv, which must not grow or change until posix_spawn
    // has returned.
    for (std::string& arg : argv) rawArgs.push_back(arg.data());
    rawArgs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.writeEnd(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.writeEnd(), 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, rawArgs[0], &actions, nullptr, rawArgs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copies of the write ends must go, or read would never see end of file after
    // qvctl exits.
    out.closeWrite();
    err.closeWrite();
    if (rc != 0) {
        result.err = std::string("cannot start qvctl: ") + std::strerror(rc);
        return result;
    }

    // Collect both streams until qvctl closes them or the time is up.
    pollfd fds[2] = {{out.readEnd(), POLLIN, 0}, {err.readEnd(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0 && remainingMs(deadline) > 0) {
        if (::poll(fds, 2, remainingMs(deadline)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else {
                // poll ignores a negative descriptor, so the ended stream is skipped while the
                // other is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }

    int status = 0;
    // Closed streams do not prove that qvctl has exited, hence the polling with WNOHANG up to the
    // same deadline.
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.finished = true;
            result.exitCode = decodeStatus(status);
            break;
        }
        if (remainingMs(deadline) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(2000);
    }
    result.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    return result;
}

}  // namespace qvctltest
