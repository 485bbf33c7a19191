// qvsim for a lab: several instruments in one process, and register state kept in a file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>

#include "raw_client.h"
#include "support/sim_process.h"

namespace simtest {
namespace {

using qvtest::SimProcess;

std::string nextAddress(const std::string& dotted, std::uint32_t step) {
    in_addr raw{};
    inet_pton(AF_INET, dotted.c_str(), &raw);
    raw.s_addr = htonl(ntohl(raw.s_addr) + step);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
}

// A file of this test's own in the temporary directory (the test's name made into one word, and
// the process's id, so that a run by another user finds no file of an earlier run in its way).
std::string tempPath(const std::string& name) {
    std::string test = qvtest::currentTestName();
    for (char& c : test) {
        if (c == '/') c = '_';
    }
    return ::testing::TempDir() + "qvsim_" + std::to_string(::getpid()) + "_" + test + "_" + name;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string readFile(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

TEST(QvsimCount, InstrumentsOnConsecutiveAddressesHaveTheirOwnIdentityAndRegisters) {
    SimProcess sim({"--count", "3", "--no-command", "--verbose"});
    QVTEST_REQUIRE_SIM(sim);
    ASSERT_TRUE(sim.waitForLineCount("qvsim: listening on ", 3, 2000));

    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("instrument " + std::to_string(i));
        const std::string address = nextAddress(sim.address(), i);
        EXPECT_TRUE(sim.waitForLine("qvsim: listening on " + address + " (frame 6653)", 0));
        auto client = RawClient::connect(address, qvtest::kFramePort);
        ASSERT_TRUE(client);
        EXPECT_EQ(frameRead(*client, 4), (ntohl(inet_addr(address.c_str())) & 0xFFFF));
        EXPECT_EQ(frameRead(*client, 20), 0x2711 + i);
        EXPECT_EQ(frameRead(*client, 28), 0x0001 + i);
        // A write reaches this instrument's registers alone.
        EXPECT_EQ(frameRead(*client, 0x100), 0u);
        EXPECT_TRUE(frameWrite(*client, 0x100, static_cast<std::uint16_t>(0xA000 + i)));
    }
    // Each line names the instrument it is about.
    EXPECT_TRUE(sim.waitForLine(nextAddress(sim.address(), 2) + " frame rx=", 2000));
    EXPECT_EQ(probeConnect(nextAddress(sim.address(), 3), qvtest::kFramePort, 1000),
              ConnectOutcome::Refused);
}

TEST(QvsimState, LoadsTheFileAndSavesTheRegistersOnExit) {
    const std::string state = tempPath("state.json");
    const std::string saved = tempPath("saved.json");
    std::remove(saved.c_str());
    writeFile(state, R"({"registers": {"0x0014": 515},
                         "instruments": [{"registers": {"9": 7, "0x9010": "0xbeef"}}, {}]})");
    SimProcess sim({"--count", "2", "--no-command", "--state", state, "--save", saved});
    QVTEST_REQUIRE_SIM(sim);
    {
        auto first = RawClient::connect(sim.address(), qvtest::kFramePort);
        auto second = RawClient::connect(nextAddress(sim.address(), 1), qvtest::kFramePort);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(frameRead(*first, 20), 515);
        EXPECT_EQ(frameRead(*second, 20), 515);
        EXPECT_EQ(frameRead(*first, 9), 7);
        EXPECT_EQ(frameRead(*second, 9), 0x0105) << "the second keeps its default";
        EXPECT_EQ(frameRead(*first, 0x1010), 0xBEEF) << "the write flag of a key is ignored";
        EXPECT_TRUE(frameWrite(*second, 0x0123, 0x4567));
    }
    ASSERT_EQ(sim.stop(), 0);

    const auto document = nlohmann::json::parse(readFile(saved), nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << readFile(saved);
    const auto& instruments = document.at("instruments");
    ASSERT_EQ(instruments.size(), 2u);
    EXPECT_EQ(instruments[0].at("address"), sim.address());
    EXPECT_EQ(instruments[0].at("registers").at("0x1010"), 0xBEEF);
    EXPECT_EQ(instruments[1].at("registers").at("0x0123"), 0x4567);
    EXPECT_EQ(instruments[1].at("registers").at("0x0014"), 515);
    EXPECT_FALSE(instruments[1].at("registers").contains("0x1010"));

    // What was saved loads back as it was.
    SimProcess again({"--count", "2", "--no-command", "--state", saved}, "again");
    QVTEST_REQUIRE_SIM(again);
    auto client = RawClient::connect(nextAddress(again.address(), 1), qvtest::kFramePort);
    ASSERT_TRUE(client);
    EXPECT_EQ(frameRead(*client, 0x0123), 0x4567);
}

// A file that is not a state file: exit code 2 and one line that says what is wrong and where.
struct BadState {
    std::string name;
    std::string contents;
    std::string says;  // part of the message
};

void PrintTo(const BadState& c, std::ostream* out) { *out << c.name; }

class QvsimBadState : public ::testing::TestWithParam<BadState> {};

TEST_P(QvsimBadState, ExitsWithCodeTwoAndOneLine) {
    const std::string path = tempPath(GetParam().name + ".json");
    writeFile(path, GetParam().contents);
    const qvtest::SimExit result = qvtest::runSimToExit(
        {"--address", qvtest::loopbackAddressFor(qvtest::currentTestName()), "--state", path},
        5000);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err.rfind("qvsim: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_NE(result.err.find(GetParam().says), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, QvsimBadState,
    ::testing::Values(
        BadState{"NotJson", "not json", "is not valid JSON at line 1"},
        BadState{"Truncated", "{\"registers\": {\"3\": 1,\n",
                 "is not valid JSON at line 2, column 1: syntax error"},
        BadState{"List", "[1, 2]", "holds a list, not an object"},
        BadState{"RegistersList", R"({"registers": [1]})", "registers must be an object"},
        BadState{"TooLarge", R"({"registers": {"3": 65536}})", "bad entry \"3\": 65536"},
        BadState{"BadKey", R"({"registers": {"page3": 1}})", "bad entry \"page3\""},
        BadState{"Negative", R"({"registers": {"3": -1}})", "bad entry \"3\": -1"},
        BadState{"InstrumentsObject", R"({"instruments": {"registers": {}}})",
                 "instruments must be a list"},
        // Nested far deeper than any state file, in a value and as the whole document.
        BadState{
            "DeepValue",
            "{\"registers\": {\"1\": " + std::string(100000, '[') + std::string(100000, ']') + "}}",
            "nests deeper than 32 levels at line 1"},
        BadState{"DeepDocument", std::string(100000, '[') + std::string(100000, ']'),
                 "nests deeper than 32 levels at line 1, column 33"}),
    [](const ::testing::TestParamInfo<BadState>& info) { return info.param.name; });

// Files that never end, or end too late: an endless device, a pipe whose writer stays silent, a
// pipe that streams without end, and a file far larger than any state file. Each is refused with
// its reason, within a few seconds, before anything listens.
TEST(QvsimState, EndlessOrHugeFilesAreRefusedInBoundedTime) {
    const std::string silentPipe = tempPath("silent.fifo");
    const std::string streamingPipe = tempPath("streaming.fifo");
    const std::string huge = tempPath("huge.json");
    for (const std::string& fifo : {silentPipe, streamingPipe}) {
        ::unlink(fifo.c_str());
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    }
    {
        // Sparse: larger than the limit on disk without the blocks.
        std::ofstream file(huge);
        file << "{\"registers\": {";
        file.seekp(std::streamoff{64} << 20);
        file << "}}";
    }
    // The silent pipe's writer holds it open and writes nothing; the streaming one writes without
    // end (until the reader goes).
    const int silentWriter = ::open(silentPipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(silentWriter, 0);
    std::atomic<bool> stop{false};
    std::thread streamer([&] {
        const int fd = ::open(streamingPipe.c_str(), O_RDWR);
        const std::string chunk(4096, ' ');
        while (!stop && ::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        ::close(fd);
    });
    for (const auto& [path, says] :
         std::vector<std::pair<std::string, std::string>>{{"/dev/zero", "is larger than 16 MiB"},
                                                          {silentPipe, "did not end within 5 s"},
                                                          {streamingPipe, "is larger than 16 MiB"},
                                                          {huge, "is larger than 16 MiB"},
                                                          {"/", "is a directory"}}) {
        SCOPED_TRACE(path);
        const auto start = std::chrono::steady_clock::now();
        const qvtest::SimExit result = qvtest::runSimToExit(
            {"--address", qvtest::loopbackAddressFor(qvtest::currentTestName()), "--state", path},
            15000);
        ASSERT_TRUE(result.exited);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "qvsim: the state file " + path + " " + says + "\n");
    }
    stop = true;
    // The streamer's pipe may have no reader left: open one so that its last write returns.
    const int drain = ::open(streamingPipe.c_str(), O_RDONLY | O_NONBLOCK);
    char sink[4096];
    while (drain >= 0 && ::read(drain, sink, sizeof sink) > 0) {
    }
    streamer.join();
    if (drain >= 0) ::close(drain);
    ::close(silentWriter);
    for (const std::string& path : {silentPipe, streamingPipe, huge}) ::unlink(path.c_str());
}

// A state file given by a pipe that ends, as a shell's <(...) gives one, loads like a file.
TEST(QvsimState, PipeThatEndsLoads) {
    const std::string fifo = tempPath("state.fifo");
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(fifo) << R"({"registers": {"0x0123": 17}})"; });
    SimProcess sim({"--no-command", "--state", fifo});
    writer.join();
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kFramePort);
    ASSERT_TRUE(client);
    EXPECT_EQ(frameRead(*client, 0x0123), 17);
    ::unlink(fifo.c_str());
}

// Fifty blackholed instruments are each a blackhole by the time qvsim says it is listening, and
// it says so within the time a launcher waits: the first connection attempts all stay pending.
TEST(QvsimCount, ManyBlackholesAreBlackholesOnceListening) {
    constexpr std::uint32_t kInstruments = 50;
    SimProcess sim({"--blackhole", "--count", std::to_string(kInstruments)});
    QVTEST_REQUIRE_SIM(sim);
    std::vector<std::thread> attempts;
    std::vector<ConnectOutcome> outcomes(kInstruments * 2, ConnectOutcome::Connected);
    for (std::uint32_t i = 0; i < kInstruments; ++i) {
        for (const std::uint16_t port : {qvtest::kFramePort, qvtest::kCommandPort}) {
            ConnectOutcome* outcome = &outcomes[i * 2 + (port == qvtest::kFramePort ? 0 : 1)];
            const std::string address = nextAddress(sim.address(), i);
            attempts.emplace_back(
                [outcome, address, port] { *outcome = probeConnect(address, port, 1000); });
        }
    }
    for (std::thread& attempt : attempts) attempt.join();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i], ConnectOutcome::Pending)
            << nextAddress(sim.address(), static_cast<std::uint32_t>(i / 2)) << " port "
            << (i % 2 == 0 ? qvtest::kFramePort : qvtest::kCommandPort);
    }
}

TEST(QvsimState, MissingFileExitsWithCodeTwo) {
    const qvtest::SimExit result =
        qvtest::runSimToExit({"--state", tempPath("does-not-exist.json")}, 5000);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 2);
}

}  // namespace
}  // namespace simtest
