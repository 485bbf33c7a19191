// qvctl watch ended by SIGINT, as Ctrl-C ends it: what it printed stays whole and the exit code
// is 130.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvctl_runner.h"
#include "support/sim_link.h"
#include "support/sim_process.h"

// POSIX leaves this declaration to the program; passing it to posix_spawn gives qvctl the test's
// own environment.
extern char** environ;

namespace qvctltest {
namespace {

TEST(QvctlWatch, InterruptEndsWithOneHundredThirty) {
    qvtest::SimProcess sim(qvtest::simArgsFor(qvtest::Link::Frame));
    QVTEST_REQUIRE_SIM(sim);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    std::vector<std::string> args = {QVCTL_PATH,   "watch", sim.address(), "20",
                                     "--interval", "20",    "--json"};
    // The pointers lead into the strings of args, so args must stay unchanged until posix_spawn
    // has returned.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe[0]);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);

    // The first value printed means the watch is under way.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // poll waits at most 50 ms a turn, so the 10 second limit is checked even while qvctl stays
    // silent.
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{pipe[0], POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0) continue;
        char buffer[512];
        const ssize_t count = ::read(pipe[0], buffer, sizeof buffer);
        if (count <= 0) break;
        out.append(buffer, static_cast<std::size_t>(count));
    }
    ASSERT_NE(out.find('\n'), std::string::npos) << "watch printed nothing";
    ::kill(pid, SIGINT);
    int status = 0;
    const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < waitUntil) {
        ::usleep(10000);
    }
    // When the loop above has already reaped qvctl, this call returns -1 and status keeps its
    // value; only 0 means that it still runs.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "watch went on after SIGINT";
    }
    // The test closed its own write end after the spawn, so read meets the end of the pipe once
    // qvctl is gone instead of blocking.
    for (char buffer[512];;) {
        const ssize_t count = ::read(pipe[0], buffer, sizeof buffer);
        if (count <= 0) break;
        out.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipe[0]);
    // A process killed by the signal's default action has no exit code: qvctl must catch SIGINT
    // and exit by itself with 130, which is 128 + 2, the number of SIGINT.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    // A line cut in the middle is not valid JSON and cannot pass this check.
    for (const std::string& line : splitLines(out)) {
        EXPECT_EQ(nlohmann::json::parse(line, nullptr, false)["value"], 0x2711) << line;
    }
}

}  // namespace
}  // namespace qvctltest
