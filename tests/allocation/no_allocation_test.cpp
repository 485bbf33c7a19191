// A register access, on either protocol and in either encoding, allocates no memory: only the
// opening of an instance does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allocation_counter.h"
#include "qvconnector.h"
#include "support/sim_process.h"

namespace {

struct Case {
    const char* name;
    std::vector<std::string> simArgs;
};

// GoogleTest finds this by name lookup and prints the case's name in failure messages instead of
// the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class NoAllocation : public ::testing::TestWithParam<Case> {};

TEST_P(NoAllocation, RegisterAccessesAllocateNothing) {
    qvtest::SimProcess sim(GetParam().simArgs);
    QVTEST_REQUIRE_SIM(sim);
    const ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
    ConnectorInstance* instance = nullptr;
    {
        // The counter sees the library's allocations: creating an instance makes one.
        const qvtest::AllocationCounter counter;
        instance = qvconnector_createInstance(&config);
        ASSERT_GT(counter.count(), 0u);
    }
    // Opened between the two counting scopes, so what the opening allocates is in neither count.
    ASSERT_TRUE(qvconnector_openConnection(instance, sim.address().c_str()));

    // Both results outlive the block so that the expectations run after counting has stopped; an
    // allocation by the test framework would otherwise be counted.
    std::size_t allocations = 0;
    bool allSucceeded = true;
    {
        const qvtest::AllocationCounter counter;
        for (int i = 0; i < 20; ++i) {
            std::uint16_t value = static_cast<std::uint16_t>(i);
            // The &= operator does not short-circuit, so all 60 calls of the 20 rounds run even
            // after one fails.
            allSucceeded &= qvconnector_accessRegister(instance, 1, 0, 100, &value) != 0;
            allSucceeded &= qvconnector_accessRegister(instance, 0, 0, 100, &value) != 0;
            std::uint32_t ip = 0;
            allSucceeded &= qvconnector_ipReader(instance, &ip) != 0;
        }
        allocations = counter.count();
    }
    // Without this check, calls that failed early and so allocated nothing could pass the test.
    EXPECT_TRUE(allSucceeded);
    EXPECT_EQ(allocations, 0u);
    qvconnector_closeConnection(instance);
    qvconnector_destroyInstance(instance);
}

// The last argument turns each case's name into the test's suffix, as in
// RegisterAccessesAllocateNothing/CommandText, so names must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Protocols, NoAllocation,
    ::testing::Values(Case{"Frame", {}}, Case{"CommandBinary", {"--no-frame"}},
                      Case{"CommandText", {"--no-frame", "--encoding", "text"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
