// Ten thousand lifetimes of an instance against qvsim (two thousand under Wine): every way of
// opening, reopening, failing to open, closing and destroying leaves the process with the handles
// it had before (Linux: descriptors; Windows: the process's handle count).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "eth_test_util.h"
#include "handle_count.h"
#include "support/sim_process.h"

namespace ethtest {
namespace {

#ifdef _WIN32
// Under Wine each lifetime costs about 5 ms in its socket emulation; 2,000 keep the run to about
// 10 s, and a handle lost in any one kind of lifetime still shows 1,000 times over.
constexpr int kCycles = 2000;
#else
constexpr int kCycles = 10000;
#endif
constexpr std::uint16_t kFirmwareRevisionRegister = 9;

bool readsRevision(ConnectorInstance* instance) {
    std::uint16_t value = 0;
    return qvconnector_accessRegister(instance, 0, 0, kFirmwareRevisionRegister, &value) != 0;
}

// One lifetime; false when an open or read that should work did not.
bool oneLifetime(int cycle, const std::string& instrument, const std::string& nobody) {
    const char* address = instrument.c_str();
    Instance instance = makeInstance();
    bool ok = qvconnector_openConnection(instance.get(), address) && readsRevision(instance.get());
    // Reopening replaces the connection.
    ok &= qvconnector_openConnection(instance.get(), address) && readsRevision(instance.get());
    // A refused open (nobody listens there) leaves its sockets to the next close or destroy.
    ok &= !qvconnector_openConnection(instance.get(), nobody.c_str());
    if (cycle % 2 == 0) {
        qvconnector_closeConnection(instance.get());
        return ok;
    }
    // Destroyed while open.
    return ok && qvconnector_openConnection(instance.get(), address) &&
           readsRevision(instance.get());
}

TEST(HandleCycles, ManyLifetimesLeaveNoHandleBehind) {
    // The salt keeps a repeated run off the addresses of the last one.
    const std::string salt = std::to_string(std::random_device{}());
    qvtest::SimProcess sim({}, salt);
    QVTEST_REQUIRE_SIM(sim);
    const std::string nobody = testAddress("nobody-" + salt);

    // The first lifetime loads what the socket layer loads once per process.
    ASSERT_TRUE(oneLifetime(1, sim.address(), nobody));
    const int before = processHandleCount();
    ASSERT_GT(before, 0);
    int failures = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle)
        failures += !oneLifetime(cycle, sim.address(), nobody);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(processHandleCount(), before);
}

}  // namespace
}  // namespace ethtest
