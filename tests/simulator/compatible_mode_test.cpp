// The index/data register pair (10/11) that presents the instrument's IPv4 address one octet
// at a time, first dotted octet in the low byte.
#include <gtest/gtest.h>

#include <array>

#include "raw_client.h"
#include "support/sim_process.h"

namespace simtest {
namespace {

using qvtest::SimProcess;

constexpr std::uint16_t kIndex = 10;
constexpr std::uint16_t kData = 11;

// Reads the four octets through the pair over the frame protocol, octet 1 first.
std::array<std::uint16_t, 4> readOctets(RawClient& client) {
    std::array<std::uint16_t, 4> octets{};
    for (std::uint16_t k = 1; k <= 4; ++k) {
        EXPECT_TRUE(frameWrite(client, kIndex, k));
        octets[k - 1] = frameRead(client, kData).value_or(0xFFFF);
    }
    return octets;
}

TEST(QvsimCompatibleMode, OctetsReadFirstDottedOctetFirst) {
    SimProcess sim({"--no-command", "--ip", "192.168.1.20"});
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kFramePort);
    ASSERT_TRUE(client);

    // Registers 3/4 hold 0xC0A8/0x0114; the pair yields 0x1401A8C0 octet by octet.
    EXPECT_EQ(readOctets(*client), (std::array<std::uint16_t, 4>{0xC0, 0xA8, 0x01, 0x14}));
}

TEST(QvsimCompatibleMode, ChangesThroughEitherPathShowInTheOther) {
    SimProcess sim({"--verbose", "--ip", "192.168.1.20"});
    QVTEST_REQUIRE_SIM(sim);
    auto frame = RawClient::connect(sim.address(), qvtest::kFramePort);
    auto command = RawClient::connect(sim.address(), qvtest::kCommandPort);
    ASSERT_TRUE(frame && command);

    // Change to 10.0.0.42 through the pair over the command protocol, with the closing pairs.
    const std::uint16_t octets[4] = {10, 0, 0, 42};
    for (std::uint16_t k = 1; k <= 4; ++k) {
        ASSERT_TRUE(commandWrite(*command, kIndex, k));
        ASSERT_TRUE(commandWrite(*command, kData, octets[k - 1]));
    }
    for (std::uint16_t closing : {5, 10}) {
        ASSERT_TRUE(commandWrite(*command, kIndex, closing));
        ASSERT_TRUE(commandWrite(*command, kData, 0x00FF));
    }
    EXPECT_EQ(frameRead(*frame, 3), 0x0A00);
    EXPECT_EQ(frameRead(*frame, 4), 0x002A);
    EXPECT_TRUE(sim.waitForLineCount("apply index=", 2, 2000));
    EXPECT_TRUE(sim.waitForLine("apply index=5 value=0x00ff", 0));
    EXPECT_TRUE(sim.waitForLine("apply index=10 value=0x00ff", 0));

    // And back: registers 3/4 written directly show through the pair.
    ASSERT_TRUE(frameWrite(*frame, 3, 0xAC10));
    ASSERT_TRUE(frameWrite(*frame, 4, 0x0102));
    EXPECT_EQ(readOctets(*frame), (std::array<std::uint16_t, 4>{0xAC, 0x10, 0x01, 0x02}));
}

TEST(QvsimCompatibleMode, DataRegisterIsPlainStorageForOtherIndexes) {
    SimProcess sim({"--no-command", "--ip", "192.168.1.20"});
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kFramePort);
    ASSERT_TRUE(client);

    for (std::uint16_t index : {0, 6, 0x0100}) {
        ASSERT_TRUE(frameWrite(*client, kIndex, index));
        ASSERT_TRUE(frameWrite(*client, kData, 0x0155 + index));
        EXPECT_EQ(frameRead(*client, kData), 0x0155 + index) << "index " << index;
    }
    // A closing index with a value other than 0xFF is stored like any other write, and the
    // address was left alone throughout.
    ASSERT_TRUE(frameWrite(*client, kIndex, 5));
    ASSERT_TRUE(frameWrite(*client, kData, 0x0033));
    EXPECT_EQ(frameRead(*client, kData), 0x0033);
    EXPECT_EQ(frameRead(*client, 3), 0xC0A8);
    EXPECT_EQ(frameRead(*client, 4), 0x0114);
}

}  // namespace
}  // namespace simtest
