// qvsim as a process: command-line errors, ports switched off, busy addresses, the blackhole
// mode and stopping on a signal.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "raw_client.h"
#include "support/child_process.h"
#include "support/sim_process.h"

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;
using qvtest::SimProcess;

// Each parameter is one complete argument list that qvsim must refuse, so a new bad command line
// only needs another entry in the suite below.
class QvsimBadCommandLine : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(QvsimBadCommandLine, ExitsWithCodeTwoAndOneLineOfExplanation) {
    // The assertion on exited comes first because an exit code only means something once the
    // program has ended.
    const qvtest::SimExit result = qvtest::runSimToExit(GetParam(), 5000);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    // rfind with position 0 can only match at the very start, which makes this a "starts with"
    // test; plain find would also accept the prefix further on in the text.
    EXPECT_EQ(result.err.rfind("qvsim: ", 0), 0u) << result.err;
    // The first line end must also be the last character, so the text is exactly one finished
    // line. Empty text would satisfy this as well, since find gives npos and size() - 1 wraps
    // round to the same number; the prefix check above is what rules that out.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

// Some entries are malformed on their own, such as octet 256 or board id 65536, one more than 16
// bits can hold. Others are well formed but lack a partner: "--chaos-rate 0.5" fails for want of
// --chaos, while "--chaos-rate 1.5" has a value that is out of range too.
INSTANTIATE_TEST_SUITE_P(
    Cases, QvsimBadCommandLine,
    ::testing::Values(
        std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--address"},
        std::vector<std::string>{"--address", "localhost"},
        std::vector<std::string>{"--address", "127.0.0.256"},
        std::vector<std::string>{"--encoding", "ascii"}, std::vector<std::string>{"--verbose=yes"},
        std::vector<std::string>{"--ip", "10.1.2"},
        std::vector<std::string>{"--mac", "02:51:56:00:00"},
        std::vector<std::string>{"--board-id", "65536"}, std::vector<std::string>{"--fw-rev", "0x"},
        std::vector<std::string>{"--fault", "loud"}, std::vector<std::string>{"--fault", "delay:"},
        std::vector<std::string>{"--fault", "silent@0"},
        std::vector<std::string>{"--fault", "split@1,"},
        std::vector<std::string>{"--fault", "split:3"},
        std::vector<std::string>{"--fault", "split:0:100"},
        std::vector<std::string>{"--fault", "garbage"}, std::vector<std::string>{"--count", "0"},
        std::vector<std::string>{"--address", "255.255.255.255", "--count", "2"},
        std::vector<std::string>{"--chaos", "seven"},
        std::vector<std::string>{"--chaos-rate", "1.5"},
        std::vector<std::string>{"--chaos-rate", "0.5"},
        std::vector<std::string>{"--chaos-delay", "10"},
        std::vector<std::string>{"--boot-loader-page", "16"},
        std::vector<std::string>{"--boot-loader-page", "15", "--answer-boot-loader=no"},
        std::vector<std::string>{"--answer-boot-loader"},
        std::vector<std::string>{"--no-frame", "--no-command"}));

// A mistyped option is named with the nearest one qvsim takes; qvsim usb does the same.
TEST(QvsimProcess, MistypedOptionsGetTheNearest) {
    // The messages are compared whole, including the hint and the line end. "--faul=silent" shows
    // that the option name is cut off at the equals sign before it is matched, "--frobnicate" is
    // too far from every option to get a suggestion, and the usb case must name its own command
    // and help.
    for (const auto& [args, message] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--adress", "127.0.0.9"},
              "qvsim: unknown option '--adress'; did you mean '--address'? (see qvsim --help)\n"},
             {{"--faul=silent"},
              "qvsim: unknown option '--faul'; did you mean '--fault'? (see qvsim --help)\n"},
             {{"--no-comand"},
              "qvsim: unknown option '--no-comand'; did you mean '--no-command'? (see qvsim "
              "--help)\n"},
             {{"--frobnicate"}, "qvsim: unknown option '--frobnicate' (see qvsim --help)\n"},
             {{"extra"}, "qvsim: unexpected argument 'extra' (see qvsim --help)\n"},
             {{"usb", "--cuont", "2", "--", "true"},
              "qvsim usb: unknown option '--cuont'; did you mean '--count'? (see qvsim usb "
              "--help)\n"}}) {
        const qvtest::SimExit result = qvtest::runSimToExit(args, 5000);
        EXPECT_EQ(result.exitCode, 2) << args[0];
        EXPECT_EQ(result.err, message);
    }
}

// Options that only mean something beside another one say which.
TEST(QvsimProcess, OptionsThatNeedAnotherSaySo) {
    for (const auto& [args, needed] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--chaos-rate", "0.5"}, "--chaos"},
             {{"--chaos-delay", "10"}, "--chaos"},
             {{"--answer-boot-loader"}, "--boot-loader-page"}}) {
        // The expected phrase is built from the first argument, for instance "--chaos-rate
        // requires --chaos". It is searched for rather than compared, which leaves the rest of the
        // message free to change.
        const qvtest::SimExit result = qvtest::runSimToExit(args, 5000);
        EXPECT_EQ(result.exitCode, 2) << args[0];
        EXPECT_NE(result.err.find(args[0] + " requires " + needed), std::string::npos)
            << result.err;
    }
}

// Without root, port 7 cannot be bound: qvsim says how to run it instead.
TEST(QvsimProcess, WithoutRootSaysHowToRun) {
    // The command line is put together by hand and run through ChildProcess because it may need
    // another program in front. Neither port is switched off, so qvsim has to try port 7.
    std::vector<std::string> argv = {QVSIM_PATH, "--address",
                                     qvtest::loopbackAddressFor(qvtest::currentTestName())};
    // Root could bind port 7 and the test would prove nothing. setpriv goes in front, becoming
    // argv[0]; it drops to user and group 65534 and then runs the qvsim command that follows it.
    if (::geteuid() == 0) {
        argv.insert(argv.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    qvtest::ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.spawn(argv, &error)) << error;
    const std::optional<int> code = child.waitExit(5000);
    ASSERT_TRUE(code.has_value());
    // The exit code can be known while the reader thread is still draining the pipes, so the error
    // text is complete only after the output has ended.
    child.output().waitEnded(1000);
    const std::string err = child.output().errText();
    if (*code == 0 || err.find("Permission denied") == std::string::npos) {
        GTEST_SKIP() << "port 7 can be bound without root here: " << err;
    }
    // A port that cannot be bound gives code 3, as a busy address does, and so stays distinct from
    // the 2 of a bad command line.
    EXPECT_EQ(*code, 3) << err;
    EXPECT_NE(err.find("--no-command"), std::string::npos) << err;
    EXPECT_NE(err.find("unshare -rn"), std::string::npos) << err;
}

TEST(QvsimProcess, HelpDescribesTheOptionsAndExitsZero) {
    const qvtest::SimExit result = qvtest::runSimToExit({"--help"}, 5000);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    for (const char* option :
         {"--address", "--no-frame", "--no-command", "--encoding", "--verbose", "--fault",
          "--blackhole", "--ip", "--mac", "--count", "--state", "--save", "--chaos", "--chaos-rate",
          "--answer-boot-loader", "split:N:MS", "--version",
          // In the words qvctl's help uses too.
          "show this help and exit", "print the version and exit"}) {
        EXPECT_NE(result.out.find(option), std::string::npos) << option;
    }
}

// Address text is read as the library reads it: leading zeros are decimal.
TEST(QvsimProcess, LeadingZerosAreDecimal) {
    const std::string address = qvtest::loopbackAddressFor(qvtest::currentTestName());
    std::string padded;
    std::size_t start = 0;
    for (int octet = 0; octet < 4; ++octet) {
        // No dot follows the last octet, so find returns npos; taking the smaller of that and the
        // text's size makes the last part end where the address does.
        const std::size_t dot = std::min(address.find('.', start), address.size());
        const std::string part = address.substr(start, dot - start);
        padded += (octet ? "." : "") + std::string(3 - part.size(), '0') + part;
        start = dot + 1;
    }
    SimProcess sim(SimProcess::FixedAddress{padded},
                   {"--no-command", "--ip", "010.001.002.003", "--board-id", "0x0010"});
    QVTEST_REQUIRE_SIM(sim);
    // The connection goes to the unpadded address, so it succeeds only if qvsim read the padded
    // text as the same decimal octets.
    auto client = RawClient::connect(address, qvtest::kFramePort);
    ASSERT_TRUE(client) << "not listening on " << address << " for " << padded;
    EXPECT_EQ(frameRead(*client, 3), 0x0A01);
    EXPECT_EQ(frameRead(*client, 4), 0x0203);
    EXPECT_EQ(frameRead(*client, 20), 0x0010);
}

TEST(QvsimProcess, VersionIsTheProjectVersion) {
    const qvtest::SimExit result = qvtest::runSimToExit({"--version"}, 5000);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, std::string("qvsim ") + QV_PROJECT_VERSION + "\n");
}

TEST(QvsimProcess, VerboseLinesStartWithTheMonotonicTime) {
    SimProcess sim({"--verbose", "--no-command"});
    QVTEST_REQUIRE_SIM(sim);
    // Taken before the request is sent, so the reply's time stamp cannot lie earlier than this.
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    auto client = RawClient::connect(sim.address(), qvtest::kFramePort);
    ASSERT_TRUE(client);
    // This tests that a reply came, not its value: an optional holding 0 would pass too.
    ASSERT_TRUE(frameRead(*client, 9));
    // The logged bytes are the kind F0, then the value with its low byte first: 05 01 is 0x0105.
    // The last 00 is the start of the zero filling.
    ASSERT_TRUE(sim.waitForLine("frame tx=f0050100", 2000)) << "the reply is logged too";
    for (const std::string& line : sim.rawLines()) {
        if (line.find("frame tx=") == std::string::npos) continue;
        const double stamp = std::stod(line.substr(0, line.find(' ')));
        // The millisecond below leaves room for rounding in the printed stamp. The minute above is
        // generous for a slow machine, yet still excludes a clock that counts from 1970, whose
        // values are far larger than the time since boot.
        EXPECT_GE(stamp, before.tv_sec + before.tv_nsec / 1e9 - 0.001) << line;
        EXPECT_LT(stamp, before.tv_sec + before.tv_nsec / 1e9 + 60) << line;
    }
}

// One way of switching a port off: the flag, the text that must follow the address in the
// listening line, the port that must still accept and the port that must refuse.
struct PortCase {
    const char* flag;
    const char* listening;
    std::uint16_t openPort;
    std::uint16_t closedPort;
};

// GoogleTest finds this through the argument's namespace and shows the flag; otherwise it would
// print the raw bytes of the struct.
void PrintTo(const PortCase& c, std::ostream* os) { *os << c.flag; }

class QvsimSwitchedOffPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(QvsimSwitchedOffPort, RefusesConnectionsWhileTheOtherServes) {
    const PortCase& param = GetParam();
    SimProcess sim({param.flag});
    QVTEST_REQUIRE_SIM(sim);
    EXPECT_EQ(sim.lines().front(), "qvsim: listening on " + sim.address() + " " + param.listening);
    EXPECT_EQ(probeConnect(sim.address(), param.closedPort, 2000), ConnectOutcome::Refused);
    EXPECT_EQ(probeConnect(sim.address(), param.openPort, 2000), ConnectOutcome::Connected);
}

// Test names may hold only letters, digits and underscores, so flag + 5 skips "--no-" and leaves
// "frame" or "command".
INSTANTIATE_TEST_SUITE_P(Cases, QvsimSwitchedOffPort,
                         ::testing::Values(PortCase{"--no-frame", "(command 7)",
                                                    qvtest::kCommandPort, qvtest::kFramePort},
                                           PortCase{"--no-command", "(frame 6653)",
                                                    qvtest::kFramePort, qvtest::kCommandPort}),
                         [](const auto& info) { return std::string(info.param.flag + 5); });

TEST(QvsimProcess, ListeningLineNamesBothPortsByDefault) {
    SimProcess sim;
    QVTEST_REQUIRE_SIM(sim);
    EXPECT_EQ(sim.lines().front(),
              "qvsim: listening on " + sim.address() + " (frame 6653, command 7)");
}

TEST(QvsimProcess, BusyAddressExitsWithCodeThree) {
    SimProcess first({"--no-command"});
    QVTEST_REQUIRE_SIM(first);
    // The first simulator is still in scope here and holds the frame port, which is the conflict
    // the second one must report.
    const qvtest::SimExit second =
        qvtest::runSimToExit({"--address", first.address(), "--no-command"}, 5000);
    ASSERT_TRUE(second.exited);
    EXPECT_EQ(second.exitCode, 3);
    EXPECT_NE(second.err.find("cannot bind " + first.address() + ":6653: Address already in use"),
              std::string::npos)
        << second.err;
}

TEST(QvsimProcess, TwoSimulatorsInOneTestGetTheirOwnAddresses) {
    SimProcess first({"--no-command", "--board-id", "1"});
    // The extra argument sets this launch apart from the first, so the two do not start out from
    // the same address.
    SimProcess second({"--no-command", "--board-id", "2"}, "second");
    QVTEST_REQUIRE_SIM(first);
    QVTEST_REQUIRE_SIM(second);
    EXPECT_NE(first.address(), second.address());
    auto a = RawClient::connect(first.address(), qvtest::kFramePort);
    auto b = RawClient::connect(second.address(), qvtest::kFramePort);
    ASSERT_TRUE(a && b);
    // Word 20 reads back the board id, so the values 1 and 2 show that each address leads to its
    // own simulator.
    EXPECT_EQ(frameRead(*a, 20), 1);
    EXPECT_EQ(frameRead(*b, 20), 2);
}

TEST(QvsimProcess, LauncherMovesOnWhenItsAddressIsTaken) {
    // Same test, same salt: the second launch finds the address busy and takes the next one.
    SimProcess first({"--no-command"});
    SimProcess second({"--no-command"});
    QVTEST_REQUIRE_SIM(first);
    QVTEST_REQUIRE_SIM(second);
    EXPECT_NE(first.address(), second.address());
}

// The library gives up on a connection attempt after 5 s; the blackhole must outlast that
// without refusing, on both ports.
TEST(QvsimProcess, BlackholeLeavesConnectionAttemptsPendingBeyondFiveSeconds) {
    SimProcess sim({"--blackhole"});
    QVTEST_REQUIRE_SIM(sim);
    // Starts as an outcome the test does not expect, so Pending can only come from the probe
    // itself.
    ConnectOutcome frame = ConnectOutcome::Connected;
    // The two attempts overlap, which keeps the test near 5.5 s instead of 11 s. The thread alone
    // writes frame until the join, and only after that is it read here.
    std::thread frameAttempt(
        [&] { frame = probeConnect(sim.address(), qvtest::kFramePort, 5500); });
    const ConnectOutcome command = probeConnect(sim.address(), qvtest::kCommandPort, 5500);
    frameAttempt.join();
    EXPECT_EQ(frame, ConnectOutcome::Pending);
    EXPECT_EQ(command, ConnectOutcome::Pending);
    EXPECT_EQ(sim.stop(2000), 0);
}

class QvsimStop : public ::testing::TestWithParam<int> {};

TEST_P(QvsimStop, EndsPromptlyWithOpenConnectionsAndPendingReplies) {
    // A delay of 30 s is far longer than the test, so the reply is still owed when the signal
    // arrives.
    SimProcess sim({"--fault", "delay:30000"});
    QVTEST_REQUIRE_SIM(sim);
    auto waiting = RawClient::connect(sim.address(), qvtest::kFramePort);
    auto idle = RawClient::connect(sim.address(), qvtest::kCommandPort);
    ASSERT_TRUE(waiting && idle);
    ASSERT_TRUE(waiting->send(frameRequest(9)));
    // Half a request on the other connection.
    ASSERT_TRUE(idle->send(Bytes{0x03}));
    // A successful send only means that the kernel took the bytes. The pause gives the simulator
    // time to read them, so that the signal finds it with work in hand.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto start = Clock::now();
    // Code 0 shows that the signal was handled and led to an orderly exit; a program killed by
    // SIGTERM would count as 128 + 15 = 143.
    EXPECT_EQ(sim.stop(2000, GetParam()), 0);
    // About 200 ms is the aim; a loaded machine gets generous slack.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_TRUE(waiting->closedByPeer(1000));
    EXPECT_TRUE(idle->closedByPeer(1000));
}

INSTANTIATE_TEST_SUITE_P(Signals, QvsimStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

}  // namespace
}  // namespace simtest
