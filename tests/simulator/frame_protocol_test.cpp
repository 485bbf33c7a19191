// The frame protocol of qvsim: 256-byte requests and replies, register defaults.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>

#include "raw_client.h"
#include "support/sim_process.h"

namespace simtest {
namespace {

using qvtest::SimProcess;

std::uint32_t addressValue(const std::string& dotted) {
    in_addr raw{};
    inet_pton(AF_INET, dotted.c_str(), &raw);
    return ntohl(raw.s_addr);
}

// Maps register numbers to the values expected for one identity. Both identity tests use it, so a
// change to the register layout is made in one place.
std::map<std::uint16_t, std::uint16_t> identityRegisters(std::uint32_t ip, std::uint32_t mask,
                                                         std::uint32_t gateway, std::uint64_t mac,
                                                         std::uint16_t boardId,
                                                         std::uint16_t fwRev) {
    // Wider values are split into 16-bit words, highest word in the lowest register. The address
    // 0xC0A80114 puts 0xC0A8 in register 3 and 0x0114 in 4, and the MAC 0xAABBCCDDEE0F fills 26 to
    // 28 with 0xAABB, 0xCCDD and 0xEE0F.
    return {{3, ip >> 16},
            {4, ip & 0xFFFF},
            {5, mask >> 16},
            {6, mask & 0xFFFF},
            {7, gateway >> 16},
            {8, gateway & 0xFFFF},
            {9, fwRev},
            {20, boardId},
            {26, (mac >> 32) & 0xFFFF},
            {27, (mac >> 16) & 0xFFFF},
            {28, mac & 0xFFFF}};
}

TEST(QvsimFrame, PowerOnRegistersFollowTheListeningAddress) {
    SimProcess sim({"--no-command"});
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kFramePort);
    ASSERT_TRUE(client);

    const std::uint32_t ip = addressValue(sim.address());
    const auto expected =
        identityRegisters(ip, 0xFFFFFF00, (ip & 0xFFFFFF00) | 1, 0x025156000001ULL, 0x2711, 0x0105);
    for (const auto& [reg, value] : expected) {
        // EXPECT rather than ASSERT, so one wrong register does not hide the others.
        EXPECT_EQ(frameRead(*client, reg), value) << "register " << reg;
    }
}

TEST(QvsimFrame, IdentityOptionsOverrideThePowerOnRegisters) {
    // The values differ from the defaults, including a gateway that does not end in 1. The
    // spellings vary too: mixed-case MAC digits, a decimal board id and a hexadecimal revision.
    SimProcess sim({"--no-command", "--ip", "192.168.1.20", "--mask", "255.255.0.0", "--gateway",
                    "192.168.7.254", "--mac", "AA:bb:cc:dd:ee:0f", "--board-id", "10512",
                    "--fw-rev", "0x0203"});
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kFramePort);
    ASSERT_TRUE(client);

    const auto expected =
        identityRegisters(0xC0A80114, 0xFFFF0000, 0xC0A807FE, 0xAABBCCDDEE0FULL, 10512, 0x0203);
    for (const auto& [reg, value] : expected) {
        EXPECT_EQ(frameRead(*client, reg), value) << "register " << reg;
    }
}

TEST(QvsimFrame, WriteIsEchoedAndReadBackFromTheSameWordWithoutItsWriteFlag) {
    SimProcess sim({"--no-command", "--verbose"});
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kFramePort);
    ASSERT_TRUE(client);

    // Page 2, address 0x10: read word 0x1010, write word 0x9010. The request arrives in
    // three pieces, which the simulator must join before answering.
    const Bytes write = frameRequest(0x9010, 0xA55A);
    // The pieces are 3, 97 and 156 bytes long. The silence check after the second shows that 100
    // bytes are not yet taken for a request.
    ASSERT_TRUE(client->send(Bytes(write.begin(), write.begin() + 3)));
    ASSERT_TRUE(client->send(Bytes(write.begin() + 3, write.begin() + 100)));
    EXPECT_TRUE(client->receive(1, 100).empty()) << "answered an incomplete request";
    ASSERT_TRUE(client->send(Bytes(write.begin() + 100, write.end())));
    EXPECT_EQ(client->receive(kFrameReplySize, 2000), frameReplyFor(0xA55A));

    // Clearing bit 15 of the write word 0x9010 gives the read word 0x1010 for the same register.
    ASSERT_TRUE(client->send(frameRequest(0x1010)));
    EXPECT_EQ(client->receive(kFrameReplySize, 2000), frameReplyFor(0xA55A));
    // Page 0, address 0x10 is a different register and still zero.
    EXPECT_EQ(frameRead(*client, 0x0010), 0);

    // Waits for the line of the last request, so that the write and the first read are already
    // logged when the list is taken.
    ASSERT_TRUE(sim.waitForLine("read word=0x0010", 2000));
    const auto rx = sim.rxOf("frame");
    // Three requests are expected: the write, which counts once despite its three pieces, and two
    // reads. It must be an ASSERT because the lines below index into the list.
    ASSERT_EQ(rx.size(), 3u);
    EXPECT_EQ(rx[0], write);
    EXPECT_EQ(rx[1], frameRequest(0x1010));
    EXPECT_TRUE(sim.waitForLine("write word=0x9010 value=0xa55a", 0));
    EXPECT_TRUE(sim.waitForLine("read word=0x1010 value=0xa55a", 0));
}

TEST(QvsimFrame, RequestWithWrongCommandIsLoggedAndNotAnswered) {
    SimProcess sim({"--no-command", "--verbose"});
    QVTEST_REQUIRE_SIM(sim);
    auto client = RawClient::connect(sim.address(), qvtest::kFramePort);
    ASSERT_TRUE(client);

    Bytes wrong = frameRequest(0x0009);
    // Changes just the first byte, so the request still has its full 256 bytes and a valid word
    // behind the wrong command.
    wrong[0] = 0xF1;
    ASSERT_TRUE(client->send(wrong));
    EXPECT_TRUE(client->receive(4, 300).empty());
    ASSERT_TRUE(sim.waitForLine("error=bad-header", 2000));

    // The stream stays aligned on 256-byte requests.
    EXPECT_EQ(frameRead(*client, 9), 0x0105);
}

TEST(QvsimFrame, RegistersAreSharedByAllConnectionsAndBothProtocols) {
    // Started without options so that both protocols listen, and all three connections stay open
    // at once. A value written through one must show in the others without reconnecting.
    SimProcess sim;
    QVTEST_REQUIRE_SIM(sim);
    auto first = RawClient::connect(sim.address(), qvtest::kFramePort);
    auto second = RawClient::connect(sim.address(), qvtest::kFramePort);
    auto command = RawClient::connect(sim.address(), qvtest::kCommandPort);
    ASSERT_TRUE(first && second && command);

    ASSERT_TRUE(frameWrite(*first, 0x0123, 0x4242));
    EXPECT_EQ(frameRead(*second, 0x0123), 0x4242);
    EXPECT_EQ(commandRead(*command, 0x0123), 0x4242);
    // Now the opposite direction: the command protocol overwrites the value, and the frame
    // connection that wrote it first must see the new one.
    ASSERT_TRUE(commandWrite(*command, 0x0123, 0x0007));
    EXPECT_EQ(frameRead(*first, 0x0123), 0x0007);
}

}  // namespace
}  // namespace simtest
