// The compatible-mode address: one octet at a time through index register 10 and data register
// 11, first dotted octet in the value's low byte.
#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "eth_test_util.h"
#include "ops_fixture.h"
#include "protocol_link.h"

namespace opstest {
namespace {

constexpr std::uint16_t kIndex = 10;
constexpr std::uint16_t kData = 11;

// Builds the write sequence the changer must produce, in order: index k, then octet k for k = 1 to
// 4, then two closing pairs, twelve writes in all. Octet k is bits 8(k-1) to 8(k-1)+7, so
// 0x1401A8C0 gives 0xC0, 0xA8, 0x01, 0x14.
std::vector<Access> changerWrites(std::uint32_t value) {
    std::vector<Access> writes;
    for (std::uint16_t k = 1; k <= 4; ++k) {
        writes.push_back(writeOf(kIndex, k));
        writes.push_back(
            writeOf(kData, static_cast<std::uint16_t>((value >> (8 * (k - 1))) & 0xFF)));
    }
    // The closing pairs do not depend on the address: indexes 5 and 10 both get 0x00FF. Index 10
    // comes last, and the changer test waits for the simulator to report that index as applied.
    for (std::uint16_t closing : {5, 10}) {
        writes.push_back(writeOf(kIndex, closing));
        writes.push_back(writeOf(kData, 0x00FF));
    }
    return writes;
}

class CompatibleMode : public SimLinkTest {};

TEST_P(CompatibleMode, ReaderSelectsEachOctetAndPutsTheFirstInTheLowByte) {
    START_SIM({"--ip", "192.168.1.20"});
    std::uint32_t value = 0;
    EXPECT_TRUE(qvconnector_compatibleModeIpReader(instrument(), &value));
    EXPECT_EQ(value, 0x1401A8C0u);  // 192.168.1.20

    // A read entry carries the value answered, so this list checks the octets delivered as well as
    // the order of selection.
    const std::vector<Access> expected = {
        writeOf(kIndex, 1), readOf(kData, 0xC0), writeOf(kIndex, 2), readOf(kData, 0xA8),
        writeOf(kIndex, 3), readOf(kData, 0x01), writeOf(kIndex, 4), readOf(kData, 0x14),
    };
    // This must come before loggedRequests: it closes the connection and waits for the simulator
    // to log the disconnect, without which the log could still be short of requests.
    EXPECT_EQ(closeAndCollect(), expected);
    std::vector<Bytes> requests;
    for (const Access& access : expected) requests.push_back(requestBytes(link(), access));
    EXPECT_EQ(loggedRequests(sim(), link()), requests);
}

TEST_P(CompatibleMode, ChangerWritesTheFourOctetsThenBothClosingPairs) {
    START_SIM({"--ip", "10.0.0.1"});
    const Stopwatch watch;
    EXPECT_TRUE(qvconnector_compatibleModeIpChanger(instrument(), 0x1401A8C0));
    // A 100 ms pause after each of the twelve writes would take 1200 ms and exceed this bound.
    EXPECT_LT(watch.ms(), 1000) << "the compatible-mode changer makes no pauses";
    EXPECT_TRUE(sim().waitForLine("apply index=10", 2000)) << "the change was not taken";

    const std::vector<Access> expected = changerWrites(0x1401A8C0);
    EXPECT_EQ(closeAndCollect(), expected);
    std::vector<Bytes> requests;
    for (const Access& access : expected) requests.push_back(requestBytes(link(), access));
    EXPECT_EQ(loggedRequests(sim(), link()), requests);
}

// Both paths change the one address of the instrument; each reads it in its own byte order.
TEST_P(CompatibleMode, AChangeThroughEitherPathShowsInTheOther) {
    // The starting address differs from both addresses written below, so a change that did not
    // take effect cannot pass as a correct read.
    START_SIM({"--ip", "10.0.0.1"});
    // 192.168.1.20 through registers 3/4 ...
    ASSERT_TRUE(qvconnector_ipChanger(instrument(), 0xC0A80114));
    std::uint32_t compatible = 0;
    EXPECT_TRUE(qvconnector_compatibleModeIpReader(instrument(), &compatible));
    EXPECT_EQ(compatible, 0x1401A8C0u);

    // ... and 172.16.5.99 through the index/data pair.
    ASSERT_TRUE(qvconnector_compatibleModeIpChanger(instrument(), 0x630510AC));
    // 0x630510AC holds 172 (0xAC) in its low byte and 99 (0x63) in its high byte; ipReader gives
    // the same octets reversed, as 0xAC100563.
    std::uint32_t ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(instrument(), &ip));
    EXPECT_EQ(ip, 0xAC100563u);
    EXPECT_TRUE(qvconnector_compatibleModeIpReader(instrument(), &compatible));
    EXPECT_EQ(compatible, 0x630510ACu);
}

INSTANTIATE_FOR_ALL_LINKS(CompatibleMode);

// Over the command protocol register 11 answers with 16 bits. Only the low 8 are the octet; a
// high byte must not spill into the next octet's place. A scripted instrument answers each read
// of 11 with the value given for the octet last selected.
TEST(CompatibleModeOctets, EachOctetIsKeptToEightBits) {
    struct Case {
        std::array<std::uint16_t, 4> answers;  // for indexes 1..4
        std::uint32_t stored;
    };
    // In the first row an unmasked 0x01FF would store 0x000001FF. The second row joins 0xFF, 0xAB,
    // 0x10 and 0xC0 from the low byte up, and the third has only high bytes, so nothing may
    // remain.
    const Case cases[] = {
        {{0x01FF, 0x0000, 0x0000, 0x0000}, 0x000000FF},
        {{0x01FF, 0x02AB, 0x0310, 0x04C0}, 0xC010ABFF},
        {{0xFF00, 0xFF00, 0xFF00, 0xFF00}, 0x00000000},
        {{0x00C0, 0x00A8, 0x0001, 0x0014}, 0x1401A8C0},
    };
    int salt = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "stored 0x" << std::hex << c.stored);
        // Declared before the peer, whose handler captures it by reference, so it is destroyed
        // after the peer. It starts at 0, meaning no octet has been selected yet.
        std::atomic<int> selected{0};
        auto peer = ethtest::makeLinkPeer(
            ethtest::Protocol::Command, ethtest::testAddress(std::to_string(salt++)),
            [&](const ethtest::Request& request) {
                const ethtest::Bytes& bytes = request.bytes;
                // The five bytes are 0x02, the register word and the value, each low byte first.
                // Selecting octet 3 arrives as 02 0A 80 03 00, where 0x80 is the write flag in the
                // register word's high byte.
                if (bytes.size() == 5 && bytes[0] == 0x02) {  // binary write
                    if (bytes[1] == kIndex && bytes[2] == 0x80) selected = bytes[3];
                    return ethtest::Answer::reply(
                        ethtest::writeReplyFor(ethtest::Protocol::Command));
                }
                // Whatever is not a binary write is answered as a read, without looking at the
                // register. An index outside 1 to 4 gets 0, which also keeps the array access in
                // range.
                const int k = selected.load();
                const std::uint16_t answer = k >= 1 && k <= 4 ? c.answers[k - 1] : 0;
                return ethtest::Answer::reply(
                    ethtest::readReplyFor(ethtest::Protocol::Command, answer));
            });
        ETHTEST_REQUIRE_LISTENING(*peer);
        const Instance instance = makeInstance();
        ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer->address().c_str()));
        std::uint32_t value = 0;
        EXPECT_TRUE(qvconnector_compatibleModeIpReader(instance.get(), &value));
        EXPECT_EQ(value, c.stored);
        // Four index writes and four data reads make eight; requests marked as probes are left out
        // of the count.
        std::size_t accesses = 0;
        for (const ethtest::Request& request : peer->requests(ethtest::kCommandPort)) {
            if (!request.probe) ++accesses;
        }
        EXPECT_EQ(accesses, 8u);
    }
}

}  // namespace
}  // namespace opstest
