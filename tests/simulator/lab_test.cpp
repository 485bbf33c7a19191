// qvsim for a lab: several instruments in one process, and register state kept in a file.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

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

std::string tempPath(const std::string& name) {
    return ::testing::TempDir() + "qvsim_" + qvtest::currentTestName() + "_" + name;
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

class QvsimBadState : public ::testing::TestWithParam<std::string> {};

TEST_P(QvsimBadState, ExitsWithCodeTwoAndOneLine) {
    const std::string path = tempPath("bad.json");
    writeFile(path, GetParam());
    const qvtest::SimExit result = qvtest::runSimToExit(
        {"--address", qvtest::loopbackAddressFor(qvtest::currentTestName()), "--state", path},
        5000);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err.rfind("qvsim: ", 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Files, QvsimBadState,
                         ::testing::Values("not json", "[1, 2]", R"({"registers": [1]})",
                                           R"({"registers": {"3": 65536}})",
                                           R"({"registers": {"page3": 1}})",
                                           R"({"registers": {"3": -1}})",
                                           R"({"instruments": {"registers": {}}})"));

TEST(QvsimState, MissingFileExitsWithCodeTwo) {
    const qvtest::SimExit result =
        qvtest::runSimToExit({"--state", tempPath("does-not-exist.json")}, 5000);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 2);
}

}  // namespace
}  // namespace simtest
