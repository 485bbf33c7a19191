// Board identifier and firmware revision over each Ethernet link.
#include <gtest/gtest.h>

#include "ops_fixture.h"

namespace opstest {
namespace {

class Identity : public SimLinkTest {};

// Register 20 values above 10000 carry two decimal parts in their two bytes.
TEST_P(Identity, BoardIdIsGivenInDecimalForm) {
    START_SIM({"--board-id", "0x2711"});
    struct Row {
        std::uint16_t reg;
        std::uint16_t id;
    };
    const Row rows[] = {
        {10000, 10000},   // the largest value left as it is
        {10001, 3917},    // 0x2711: parts 39 and 17
        {10002, 3918},    // the next one up
        {0xFFFF, 25755},  // the largest conversion: 255 * 100 + 255
        {515, 515},       // 0x0203 is at most 10000, so not split
        {0, 0},
    };
    // The simulator's own value first, then values written through the raw register access.
    std::uint16_t id = 0;
    EXPECT_TRUE(qvconnector_boardIdReader(instrument(), &id));
    EXPECT_EQ(id, 3917);
    std::vector<Access> expected = {readOf(20, 0x2711)};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reg);
        std::uint16_t value = row.reg;
        ASSERT_TRUE(qvconnector_accessRegister(instrument(), 1, 0, 20, &value));
        id = 0xBEEF;
        EXPECT_TRUE(qvconnector_boardIdReader(instrument(), &id));
        EXPECT_EQ(id, row.id);
        expected.push_back(writeOf(20, row.reg));
        expected.push_back(readOf(20, row.reg));
    }
    EXPECT_EQ(closeAndCollect(), expected);
}

// The revision is passed on as read, even above 10000 where a board id would be converted.
TEST_P(Identity, FirmwareRevisionIsPassedOnAsRead) {
    START_SIM({"--fw-rev", "0xABCD"});
    std::uint16_t revision = 0;
    EXPECT_TRUE(qvconnector_boardFwRev(instrument(), &revision));
    EXPECT_EQ(revision, 0xABCD);
    EXPECT_EQ(closeAndCollect(), std::vector<Access>{readOf(9, 0xABCD)});
}

INSTANTIATE_FOR_ALL_LINKS(Identity);

// A failed command-protocol read leaves the caller's word as it was; that word must not then be
// converted as if it had been read. 0xFFFF would become 25755.
TEST(IdentityFailure, FailedBoardIdReadIsNotConverted) {
    auto sim = launchSim(Link::CommandBinary, {"--fault", "bad-marker@1"});
    QVTEST_REQUIRE_SIM(*sim);
    const Instance instance = openOn(*sim);
    ASSERT_NE(instance, nullptr);
    std::uint16_t id = 0xFFFF;
    EXPECT_FALSE(qvconnector_boardIdReader(instance.get(), &id));
    EXPECT_EQ(id, 0xFFFF);
    // The second read is answered properly and converted.
    EXPECT_TRUE(qvconnector_boardIdReader(instance.get(), &id));
    EXPECT_EQ(id, 3917);
}

TEST(IdentityFailure, FailedFirmwareReadFails) {
    auto sim = launchSim(Link::CommandText, {"--fault", "bad-kind@1"});
    QVTEST_REQUIRE_SIM(*sim);
    const Instance instance = openOn(*sim);
    ASSERT_NE(instance, nullptr);
    std::uint16_t revision = 0x1111;
    EXPECT_FALSE(qvconnector_boardFwRev(instance.get(), &revision));
    EXPECT_EQ(revision, 0x1111);
}

}  // namespace
}  // namespace opstest
