// Runs the qvsim instrument simulator for one test. Each test listens on its own loopback
// address, derived from the test's name, so tests can run in parallel. On Linux qvsim is a child
// process; the Windows tests, which run under Wine, start the native qvsim of a Linux build
// (see child_process.h).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvtest {

constexpr std::uint16_t kFramePort = 6653;
constexpr std::uint16_t kCommandPort = 7;

// 127.A.B.C with A, B, C in 1..254, from the FNV-1a hash of key.
std::string loopbackAddressFor(const std::string& key);

// "Suite.Test" of the running GoogleTest test, or "qvtest" outside a test.
std::string currentTestName();

// Output of a qvsim run that ended by itself.
struct SimExit {
    bool exited = false;  // false: still running after the time limit, then killed
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs qvsim with exactly these arguments and waits up to timeoutMs for it to end.
SimExit runSimToExit(const std::vector<std::string>& args, int timeoutMs);

class ChildProcess;

class SimProcess {
  public:
    enum class State { Running, NeedsRoot, Failed };

    // Starts qvsim with "--address <address of this test>" followed by args and waits up to
    // 5 s for it to listen. The salt gives one test further addresses, for several simulators.
    // An address already in use is replaced by the next one derived from the same name.
    explicit SimProcess(std::vector<std::string> args = {}, const std::string& salt = "");
    // Starts qvsim on exactly this address (for tests that need several simulators in one
    // address range); not running when the address is taken.
    struct FixedAddress {
        std::string address;
    };
    SimProcess(const FixedAddress& address, std::vector<std::string> args);
    ~SimProcess();  // SIGTERM, up to 2 s grace, then SIGKILL

    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    State state() const { return state_; }
    bool running() const { return state_ == State::Running; }
    // Port 7 could not be bound for lack of privilege.
    bool needsRoot() const { return state_ == State::NeedsRoot; }
    // Why it is not running: exit code and what qvsim wrote to stderr.
    const std::string& failure() const { return failure_; }

    const std::string& address() const { return address_; }
    pid_t pid() const;

    // stdout lines so far, without line ends and without the timestamp that --verbose puts
    // at the start of each line.
    std::vector<std::string> lines() const;
    // The same lines as qvsim wrote them, timestamps included.
    std::vector<std::string> rawLines() const;
    std::string stderrText() const;

    // The first line containing substring, waiting up to timeoutMs for it to appear.
    std::optional<std::string> waitForLine(const std::string& substring, int timeoutMs) const;
    // Waits until at least count lines contain substring.
    bool waitForLineCount(const std::string& substring, std::size_t count, int timeoutMs) const;

    // The bytes of every logged message of one kind ("frame", "command" or "probe"), in order,
    // from the rx= fields of the log. Requests are logged only when args include --verbose;
    // bytes qvsim could not use are logged always, on lines that also carry error=.
    std::vector<std::vector<std::uint8_t>> rxOf(const std::string& kind) const;

    // Sends the signal (SIGTERM unless told) and waits up to timeoutMs. Returns the exit code,
    // or nullopt when it had to be killed with SIGKILL (or was not running).
    std::optional<int> stop(int timeoutMs = 2000, int signal = SIGTERM);

  private:
    // One start on address_; true when the caller should try another address.
    bool start(const std::vector<std::string>& args);

    State state_ = State::Failed;
    std::string address_;
    std::string failure_;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace qvtest

// What a test that could not bind port 7 says: the suite runs without root inside a user and
// network namespace of its own, where port 7 can be bound.
#define QVTEST_PORT_7_HINT                                                                    \
    "port 7 cannot be bound without privilege: run the suite as root, or as any user inside " \
    "`unshare -rn bash -c 'ip link set lo up && ctest ...'` (see docs/reliability.md)"

// For a test that has just made a SimProcess: fails it when the simulator did not start, saying
// how to run the suite when that was for want of privilege (nothing is skipped).
#define QVTEST_REQUIRE_SIM(sim)                                                     \
    do {                                                                            \
        ASSERT_FALSE((sim).needsRoot()) << QVTEST_PORT_7_HINT;                      \
        ASSERT_TRUE((sim).running()) << "qvsim did not start: " << (sim).failure(); \
    } while (0)
