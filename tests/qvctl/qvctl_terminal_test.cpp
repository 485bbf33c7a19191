// qvctl's progress line: drawn on standard error when it is a terminal (here a pseudo-terminal),
// never when it is piped nor beside --json.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "qvctl_runner.h"
#include "support/sim_process.h"

extern char** environ;

namespace qvctltest {
namespace {

struct TerminalRun {
    int exitCode = -1;
    std::string terminal;  // what qvctl wrote to standard error, the pseudo-terminal
};

// Runs qvctl with standard error on a pseudo-terminal and standard output to /dev/null, for at
// most timeoutMs.
TerminalRun runOnTerminal(std::vector<std::string> args, int timeoutMs = 20000) {
    TerminalRun result;
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
    args.insert(args.begin(), QVCTL_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    if (rc != 0) {
        ::close(master);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0) continue;
        char buffer[1024];
        const ssize_t count = ::read(master, buffer, sizeof buffer);
        if (count <= 0) break;  // EIO once qvctl has ended and closed the terminal
        result.terminal.append(buffer, static_cast<std::size_t>(count));
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(master);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A scan whose one address never accepts waits its whole time limit: long enough to draw.
TEST(QvctlProgress, DrawnOnATerminalOnly) {
    qvtest::SimProcess sim({"--blackhole"});
    QVTEST_REQUIRE_SIM(sim);
    const std::vector<std::string> scan = {"scan", sim.address() + "/32", "--timeout", "1500"};

    const TerminalRun terminal = runOnTerminal(scan);
    EXPECT_EQ(terminal.exitCode, 0);
    EXPECT_NE(terminal.terminal.find("scanning " + sim.address() + "/32: 0/1 addresses"),
              std::string::npos)
        << terminal.terminal;
    // The line is blanked at the end: the last thing written is a carriage return.
    ASSERT_FALSE(terminal.terminal.empty());
    EXPECT_EQ(terminal.terminal.back(), '\r');

    std::vector<std::string> json = scan;
    json.push_back("--json");
    EXPECT_EQ(runOnTerminal(json).terminal, "");

    const RunResult piped = runQvctl(scan);
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace qvctltest
