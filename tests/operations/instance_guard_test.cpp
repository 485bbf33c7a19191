// Instances that cannot reach an instrument: null, of an unknown kind, Ethernet never opened or
// already closed, and USB for the Ethernet-only compatible-mode operations. None of them may send
// anything; what each operation stores, and how long it takes, is part of its contract.
#include <gtest/gtest.h>

#include "operation_table.h"
#include "ops_fixture.h"

namespace opstest {
namespace {

constexpr std::uint32_t kNewValue = 0xC0A80102;

struct Observed {
    bool result;
    std::uint64_t word;
    double ms;
};

// The caller's word before the call, at the width of the operation's word.
std::uint64_t initialWord(const Operation& operation) {
    return operation.isReader() ? operation.truncate(kSentinel) : kSentinel;
}

Observed run(const Operation& operation, ConnectorInstance* instance) {
    std::uint64_t word = initialWord(operation);
    const Stopwatch watch;
    const bool result = operation.call(instance, &word, kNewValue);
    return {result, word, watch.ms()};
}

// Rejected before any transport is involved: false at once, the caller's word as it was.
void expectRejectedUntouched(ConnectorInstance* instance, const std::vector<Op>& ops) {
    for (const Op op : ops) {
        const Operation& operation = opstest::operation(op);
        SCOPED_TRACE(operation.name);
        const Observed seen = run(operation, instance);
        EXPECT_FALSE(seen.result);
        EXPECT_EQ(seen.word, initialWord(operation)) << "the caller's word was touched";
        EXPECT_LT(seen.ms, kAtOnceMs) << "a rejected call must not pause";
    }
}

std::vector<Op> every() {
    std::vector<Op> ops;
    for (const Operation& operation : allOperations()) ops.push_back(operation.op);
    return ops;
}

TEST(InstanceGuard, NullInstanceFailsAtOnceAndLeavesTheWordAlone) {
    expectRejectedUntouched(nullptr, every());
}

TEST(InstanceGuard, UnknownKindFailsAtOnceAndLeavesTheWordAlone) {
    const Instance instance = makeInstance(2);
    ASSERT_NE(instance, nullptr);
    expectRejectedUntouched(instance.get(), every());
}

TEST(InstanceGuard, CompatibleModeHasNoUsbForm) {
    const ConnectorConfig config{QVCONNECTOR_USB, 1, 0};
    const Instance instance(qvconnector_createInstance(&config));
    ASSERT_NE(instance, nullptr);
    expectRejectedUntouched(instance.get(), {Op::CompatibleReader, Op::CompatibleChanger});
}

// Never opened: there is no link to use, so every access fails without traffic. The readers of
// joined values still store (zero); the 16-bit readers leave the word; the network changers still
// make both pauses; the compatible-mode changer has none to make.
TEST(InstanceGuard, NeverOpenedEthernetInstance) {
    const Instance instance = makeInstance();
    ASSERT_NE(instance, nullptr);
    for (const Operation& operation : allOperations()) {
        SCOPED_TRACE(operation.name);
        const Observed seen = run(operation, instance.get());
        EXPECT_FALSE(seen.result);
        if (operation.wordBits == 16) {
            EXPECT_EQ(seen.word, initialWord(operation))
                << "a 16-bit reader must leave the word alone";
        } else if (operation.isReader()) {
            EXPECT_EQ(seen.word, 0u) << "the reader must store zero";
        }
        if (operation.pauses) {
            EXPECT_GE(seen.ms, kTwoPausesMs) << "both pauses must still be made";
            EXPECT_LT(seen.ms, 1000) << "nothing but the two pauses should take time";
        } else {
            EXPECT_LT(seen.ms, kAtOnceMs);
        }
    }
}

// After a close the link still names its protocol; accesses fail there, at once, and nothing
// reaches the instrument.
class ClosedConnection : public SimLinkTest {};

TEST_P(ClosedConnection, ReadersStoreZeroAndNothingIsSent) {
    START_SIM();
    const std::size_t before = closeAndCollect().size();
    EXPECT_EQ(before, 0u);
    for (const Op op :
         {Op::IpReader, Op::MaskReader, Op::GatewayReader, Op::MacReader, Op::CompatibleReader}) {
        const Operation& operation = opstest::operation(op);
        SCOPED_TRACE(operation.name);
        const Observed seen = run(operation, instrument());
        EXPECT_FALSE(seen.result);
        EXPECT_EQ(seen.word, 0u);
        EXPECT_LT(seen.ms, kAtOnceMs);
    }
    const Observed changed = run(operation(Op::IpChanger), instrument());
    EXPECT_FALSE(changed.result);
    EXPECT_GE(changed.ms, kTwoPausesMs);
    EXPECT_FALSE(qvconnector_compatibleModeIpChanger(instrument(), kNewValue));
    EXPECT_FALSE(sim().waitForLine(" word=0x", 200)) << "a closed link sent a request";
}

INSTANTIATE_FOR_ALL_LINKS(ClosedConnection);

}  // namespace
}  // namespace opstest
