// A thousand lifetimes of USB instances on the emulated bus: opening, reopening, failing to open,
// closing and destroying an open instance leave no descriptor behind and every claim of the
// instrument's interface released. (Each lifetime costs about 20 ms in the emulator's ioctl
// handling, so ten thousand, as over Ethernet, would take minutes.)
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "emulated_instrument.h"
#include "qvconnector.h"

namespace {

constexpr int kCycles = 1000;

int descriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

// One lifetime; false when an open that should work did not, or one that should fail worked.
bool oneLifetime(int cycle) {
    const ConnectorConfig there{QVCONNECTOR_USB, 5, 0};
    const ConnectorConfig nobody{QVCONNECTOR_USB, 5, 1};  // no instrument at position 1
    ConnectorInstance* instance = qvconnector_createInstance(&there);
    ConnectorInstance* missing = qvconnector_createInstance(&nobody);
    bool ok = qvconnector_openConnection(instance, nullptr);
    ok &= qvconnector_openConnection(instance, nullptr) != 0;  // reopening releases the first
    ok &= !qvconnector_openConnection(missing, nullptr);
    if (cycle % 2 == 0) ok &= qvconnector_closeConnection(instance) != 0;
    qvconnector_destroyInstance(missing);
    qvconnector_destroyInstance(instance);  // every other one while open
    return ok;
}

TEST(UsbCycles, AThousandLifetimesLeaveNoDescriptorOrClaimBehind) {
    qvtest::EmulatedBus bus;
    qvtest::EmulatedInstrument& instrument = bus.add(qvtest::InstrumentSetup{});
    // The first lifetime makes the process's libusb context.
    ASSERT_TRUE(oneLifetime(0));
    const int before = descriptorCount();
    ASSERT_GT(before, 0);
    int failures = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) failures += !oneLifetime(cycle);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(descriptorCount(), before);
    EXPECT_EQ(instrument.claims(), instrument.releases());
}

}  // namespace
