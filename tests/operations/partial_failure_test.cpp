// One access of an operation fails. Every operation still makes all of its accesses (and a
// network changer both of its pauses), stores what it could read, with a failed part as zero,
// and reports false: success means that every access succeeded.
//
// The failure is placed on one request of the connection by the simulator. Over the command
// protocol a corrupted reply fails at once; over the frame protocol only a missing reply can
// fail an access, which costs the 2 s reply bound.
#include <gtest/gtest.h>

#include <string>

#include "operation_table.h"
#include "ops_fixture.h"

namespace opstest {
namespace {

// The instrument's state in every case.
const std::vector<std::string> kSettings = {"--ip",          "192.168.1.20",     "--mask",
                                            "255.255.240.0", "--gateway",        "192.168.1.254",
                                            "--mac",         "ff:ff:12:34:ab:cd"};

// Arguments of the changers.
constexpr std::uint32_t kNewIp = 0x0A000005;          // 10.0.0.5
constexpr std::uint32_t kNewMask = 0xFFFFFF00;        // 255.255.255.0
constexpr std::uint32_t kNewGateway = 0x0A000001;     // 10.0.0.1
constexpr std::uint32_t kNewCompatible = 0x0500000A;  // 10.0.0.5, first octet low

constexpr double kReplyBoundMs = 2000;

std::uint32_t argumentFor(Op op) {
    switch (op) {
        case Op::IpChanger:
            return kNewIp;
        case Op::MaskChanger:
            return kNewMask;
        case Op::GatewayChanger:
            return kNewGateway;
        case Op::CompatibleChanger:
            return kNewCompatible;
        default:
            return 0;
    }
}

// Every access the operation makes on that instrument, as the simulator logs it.
std::vector<Access> accessesOf(Op op) {
    switch (op) {
        case Op::IpReader:
            return {readOf(3, 0xC0A8), readOf(4, 0x0114)};
        case Op::MaskReader:
            return {readOf(5, 0xFFFF), readOf(6, 0xF000)};
        case Op::GatewayReader:
            return {readOf(7, 0xC0A8), readOf(8, 0x01FE)};
        case Op::MacReader:
            return {readOf(26, 0xFFFF), readOf(27, 0x1234), readOf(28, 0xABCD)};
        case Op::CompatibleReader:
            return {writeOf(10, 1), readOf(11, 0xC0), writeOf(10, 2), readOf(11, 0xA8),
                    writeOf(10, 3), readOf(11, 0x01), writeOf(10, 4), readOf(11, 0x14)};
        case Op::IpChanger:
            return {writeOf(4, 0x0005), writeOf(3, 0x0A00)};
        case Op::MaskChanger:
            return {writeOf(6, 0xFF00), writeOf(5, 0xFFFF)};
        case Op::GatewayChanger:
            return {writeOf(8, 0x0001), writeOf(7, 0x0A00)};
        case Op::CompatibleChanger:
            return {writeOf(10, 1), writeOf(11, 0x0A), writeOf(10, 2),  writeOf(11, 0x00),
                    writeOf(10, 3), writeOf(11, 0x00), writeOf(10, 4),  writeOf(11, 0x05),
                    writeOf(10, 5), writeOf(11, 0xFF), writeOf(10, 10), writeOf(11, 0xFF)};
        default:
            return {};
    }
}

struct FailureCase {
    const char* name;
    Link link;
    Op op;
    const char* fault;     // --fault value: which request of the connection fails, and how
    std::uint64_t stored;  // readers: the value stored despite the failure
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

const FailureCase kCases[] = {
    // Readers: the failed half, octet or third is zero; the rest is stored.
    {"IpHighHalf", Link::CommandBinary, Op::IpReader, "bad-marker@1", 0x00000114},
    {"IpLowHalf", Link::CommandBinary, Op::IpReader, "bad-marker@2", 0xC0A80000},
    {"IpHighHalfText", Link::CommandText, Op::IpReader, "bad-kind@1", 0x00000114},
    {"IpHighHalfFrame", Link::Frame, Op::IpReader, "silent@1", 0x00000114},
    {"IpLowHalfFrame", Link::Frame, Op::IpReader, "silent@2", 0xC0A80000},
    {"MaskHighHalf", Link::CommandBinary, Op::MaskReader, "bad-marker@1", 0x0000F000},
    {"MaskLowHalf", Link::CommandBinary, Op::MaskReader, "bad-marker@2", 0xFFFF0000},
    {"GatewayHighHalf", Link::CommandBinary, Op::GatewayReader, "bad-marker@1", 0x000001FE},
    {"GatewayLowHalf", Link::CommandText, Op::GatewayReader, "bad-marker@2", 0xC0A80000},
    {"MacHigh", Link::CommandBinary, Op::MacReader, "bad-marker@1", 0x000000001234ABCD},
    {"MacMiddle", Link::CommandBinary, Op::MacReader, "bad-marker@2", 0x0000FFFF0000ABCD},
    {"MacLow", Link::CommandBinary, Op::MacReader, "bad-marker@3", 0x0000FFFF12340000},
    {"MacMiddleFrame", Link::Frame, Op::MacReader, "silent@2", 0x0000FFFF0000ABCD},
    {"CompatibleOctet1", Link::CommandBinary, Op::CompatibleReader, "bad-marker@2", 0x1401A800},
    {"CompatibleOctet2", Link::CommandBinary, Op::CompatibleReader, "bad-marker@4", 0x140100C0},
    {"CompatibleOctet4", Link::CommandText, Op::CompatibleReader, "bad-marker@8", 0x0001A8C0},
    {"CompatibleOctet2Frame", Link::Frame, Op::CompatibleReader, "silent@4", 0x140100C0},
    {"CompatibleOctet4Frame", Link::Frame, Op::CompatibleReader, "silent@8", 0x0001A8C0},
    // A failed selection: the simulator took the index all the same, so every octet reads
    // right, but the reader cannot know that.
    {"CompatibleSelect2", Link::CommandBinary, Op::CompatibleReader, "bad-marker@3", 0x1401A8C0},
    // Changers: a failed write anywhere, the first included, makes the change fail.
    {"IpLowHalfWrite", Link::CommandBinary, Op::IpChanger, "bad-marker@1", 0},
    {"IpHighHalfWrite", Link::CommandBinary, Op::IpChanger, "bad-marker@2", 0},
    {"IpLowHalfWriteText", Link::CommandText, Op::IpChanger, "bad-kind@1", 0},
    {"IpLowHalfWriteFrame", Link::Frame, Op::IpChanger, "silent@1", 0},
    {"MaskLowHalfWrite", Link::CommandBinary, Op::MaskChanger, "bad-marker@1", 0},
    {"MaskHighHalfWrite", Link::CommandBinary, Op::MaskChanger, "bad-marker@2", 0},
    {"GatewayLowHalfWrite", Link::CommandBinary, Op::GatewayChanger, "bad-marker@1", 0},
    {"GatewayHighHalfWriteFrame", Link::Frame, Op::GatewayChanger, "silent@2", 0},
    {"CompatibleFirstOctetWrite", Link::CommandBinary, Op::CompatibleChanger, "bad-marker@2", 0},
    {"CompatibleLastSelect", Link::CommandBinary, Op::CompatibleChanger, "bad-marker@7", 0},
    {"CompatibleFirstClosingSelect", Link::CommandBinary, Op::CompatibleChanger, "bad-marker@9", 0},
    {"CompatibleLastClosingWrite", Link::CommandText, Op::CompatibleChanger, "bad-marker@12", 0},
    {"CompatibleClosingWriteFrame", Link::Frame, Op::CompatibleChanger, "silent@10", 0},
};

class PartialFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PartialFailure, EveryAccessIsMadeAndTheResultIsFalse) {
    const FailureCase& c = GetParam();
    std::vector<std::string> args = kSettings;
    args.insert(args.end(), {"--fault", c.fault});
    const auto sim = launchSim(c.link, args);
    QVTEST_REQUIRE_SIM(*sim);
    const Instance instance = openOn(*sim);
    ASSERT_NE(instance, nullptr);

    const Operation& operation = opstest::operation(c.op);
    std::uint64_t word = kSentinel;
    const Stopwatch watch;
    EXPECT_FALSE(operation.call(instance.get(), &word, argumentFor(c.op)));
    const double ms = watch.ms();

    if (operation.isReader()) {
        EXPECT_EQ(word, c.stored);
    }
    if (operation.pauses) {
        EXPECT_GE(ms, kTwoPausesMs) << "a pause was skipped";
    }
    if (c.link == Link::Frame) {
        EXPECT_GE(ms, kReplyBoundMs - 50) << "the reply was not awaited";
    }
    // The failed access puts the link out of step, so an access after it reconnects first.
    const std::string fault = c.fault;
    const std::size_t failing = std::stoul(fault.substr(fault.find('@') + 1));
    const std::size_t connections = failing < accessesOf(c.op).size() ? 2 : 1;
    EXPECT_EQ(closeAndCollect(instance.get(), *sim, connections), accessesOf(c.op));
}

INSTANTIATE_TEST_SUITE_P(Cases, PartialFailure, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

// The same instruments without a fault: every operation succeeds, so a false above is the
// fault's doing and not the setting's.
class NoFailure : public SimLinkTest {};

TEST_P(NoFailure, EveryOperationSucceeds) {
    START_SIM(kSettings);
    for (const Op op :
         {Op::IpReader, Op::MaskReader, Op::GatewayReader, Op::MacReader, Op::CompatibleReader,
          Op::IpChanger, Op::MaskChanger, Op::GatewayChanger, Op::CompatibleChanger}) {
        const Operation& operation = opstest::operation(op);
        SCOPED_TRACE(operation.name);
        std::uint64_t word = 0;
        EXPECT_TRUE(operation.call(instrument(), &word, argumentFor(op)));
    }
}

INSTANTIATE_FOR_ALL_LINKS(NoFailure);

}  // namespace
}  // namespace opstest
