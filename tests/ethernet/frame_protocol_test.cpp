// The frame protocol on the wire: the exact 256-byte request of every kind of access, how the
// register word is formed from direction, page and address, the 8-bit registers, and the
// boot-loader write that awaits no reply.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "eth_test_util.h"

namespace ethtest {
namespace {

constexpr std::uint16_t kUntouched = 0xBEEF;
// Every read below is answered F0 5A 77 00: low byte 0x5A, high byte 0x77.
constexpr std::uint16_t kReplyValue = 0x775A;

struct FrameCase {
    const char* name;
    std::int32_t rw;
    std::int32_t page;
    std::int32_t address;
    std::uint16_t value;  // written, or the value a read must yield
    std::uint16_t word;   // expected at offset 4
    bool writes;
};

void PrintTo(const FrameCase& frameCase, std::ostream* out) { *out << frameCase.name; }

class FrameWire : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameWire, RequestCarriesTheWordAndTheReplyGivesTheValue) {
    const FrameCase& c = GetParam();
    ScriptedPeer peer(testAddress(), {kFramePort},
                      [](const Request&) { return Answer::reply(frameReply(kReplyValue)); });
    ETHTEST_REQUIRE_LISTENING(peer);
    Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer.address().c_str()));

    std::uint16_t value = c.writes ? c.value : kUntouched;
    EXPECT_TRUE(qvconnector_accessRegister(instance.get(), c.rw, c.page, c.address, &value));
    EXPECT_EQ(value, c.value) << (c.writes ? "a write must leave the word alone" : "value read");

    ASSERT_TRUE(peer.waitForRequests(kFramePort, 1));
    const Bytes expected = frameRequest(c.word, c.writes ? c.value : 0);
    EXPECT_EQ(hex(peer.requests(kFramePort).at(0).bytes), hex(expected));
}

const FrameCase kFrameCases[] = {
    {"ReadRegister3", 0, 0, 3, kReplyValue, 0x0003, false},
    {"ReadPage2Address0x10", 0, 2, 0x10, kReplyValue, 0x1010, false},
    {"WriteRegister4", 1, 0, 4, 0x1234, 0x8004, true},
    {"ReadPage15Address2047", 0, 15, 2047, kReplyValue, 0x7FFF, false},
    {"WritePage15Address2047", 1, 15, 2047, 0xA5C3, 0xFFFF, true},
    // Only the low four bits of the page reach the word.
    {"ReadPage16", 0, 16, 5, kReplyValue, 0x0005, false},
    {"ReadPage0x103IsPage3", 0, 0x103, 5, kReplyValue, 0x1805, false},
    {"WritePage0x103IsPage3", 1, 0x103, 5, 0x0102, 0x9805, true},
    // The address is not cut to eleven bits: its upper bits land in the page field.
    {"ReadAddress0x0800", 0, 0, 0x0800, kReplyValue, 0x0800, false},
    {"WriteAddress0x0FFF", 1, 0, 0x0FFF, 0x0001, 0x8FFF, true},
    // Bit 15 of the address is cleared in a read, so this is register 11 and 8 bits wide.
    {"ReadAddress0x800BIsByteRegister11", 0, 0, 0x800B, 0x005A, 0x000B, false},
    {"WriteAddress0x800B", 1, 0, 0x800B, 0x00FF, 0x800B, true},
    // Registers 11 and 16 of page 0 are 8 bits wide; their neighbours and other pages are not.
    {"ReadRegister11", 0, 0, 11, 0x005A, 0x000B, false},
    {"ReadRegister12", 0, 0, 12, kReplyValue, 0x000C, false},
    {"ReadRegister16", 0, 0, 16, 0x005A, 0x0010, false},
    {"ReadPage1Address11", 0, 1, 11, kReplyValue, 0x080B, false},
    // Any nonzero direction writes; only the low 16 bits of the direction count.
    {"Rw2Writes", 2, 0, 4, 0x1234, 0x8004, true},
    {"RwMinus1Writes", -1, 0, 4, 0x4321, 0x8004, true},
    {"Rw0x10000Reads", 0x10000, 0, 4, kReplyValue, 0x0004, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, FrameWire, testing::ValuesIn(kFrameCases),
                         [](const testing::TestParamInfo<FrameCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(FrameWire, SuccessiveAccessesEachGetTheirOwnReply) {
    // The instrument answers request n with value n; a link that mixed up replies would show.
    ScriptedPeer peer(testAddress(), {kFramePort}, [](const Request& request) {
        return Answer::reply(frameReply(static_cast<std::uint16_t>(0x1100 + request.index)));
    });
    ETHTEST_REQUIRE_LISTENING(peer);
    Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer.address().c_str()));
    for (int access = 1; access <= 20; ++access) {
        std::uint16_t value = static_cast<std::uint16_t>(access);
        const std::int32_t rw = access % 2;  // alternate reads and writes
        ASSERT_TRUE(qvconnector_accessRegister(instance.get(), rw, 0, 3, &value));
        EXPECT_EQ(value, rw ? access : 0x1100 + access) << "access " << access;
    }
}

// ---- Boot loader ------------------------------------------------------------------------------

TEST(FrameBootLoader, SendsOneWriteFrameWhateverTheFlagAndAwaitsNoReply) {
    ScriptedPeer peer(testAddress(), {kFramePort}, [](const Request&) { return Answer::silent(); });
    ETHTEST_REQUIRE_LISTENING(peer);
    Instance instance = makeInstance();
    ASSERT_TRUE(qvconnector_openConnection(instance.get(), peer.address().c_str()));

    const std::uint8_t data[2] = {0x34, 0x12};
    const std::int32_t flags[] = {0, 1, 2, -1};
    for (const std::int32_t flag : flags) {
        const Stopwatch clock;
        EXPECT_TRUE(qvconnector_bootLoader(instance.get(), flag, 1, 5, data)) << "flag " << flag;
        EXPECT_LT(clock.seconds(), 1.0) << "the boot-loader write must not wait for a reply";
    }
    const std::uint8_t other[2] = {0xAA, 0x55};
    EXPECT_TRUE(qvconnector_bootLoader(instance.get(), 0, 2, 0x10, other));
    // The word is formed by the frame write rule: the whole address is ORed in.
    EXPECT_TRUE(qvconnector_bootLoader(instance.get(), 0, 2, 0x0801, other));

    ASSERT_TRUE(peer.waitForRequests(kFramePort, 6));
    const std::vector<Request> requests = peer.requests(kFramePort);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(hex(requests[i].bytes), hex(frameRequest(0x8805, 0x1234))) << "flag " << flags[i];
    }
    EXPECT_EQ(hex(requests[4].bytes), hex(frameRequest(0x9010, 0x55AA)));
    EXPECT_EQ(hex(requests[5].bytes), hex(frameRequest(0x9801, 0x55AA)));
}

}  // namespace
}  // namespace ethtest
