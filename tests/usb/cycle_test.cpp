// A thousand lifetimes of USB instances on the emulated bus: opening, reopening, failing to open,
// closing and destroying an open instance leave no descriptor behind and every claim of the
// instrument's interface released. (Each lifetime costs about 20 ms in the emulator's ioctl
// handling, so ten thousand, as over Ethernet, would take minutes.)
#include <dirent.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "descriptor_count.h"
#include "emulated_instrument.h"
#include "qvconnector.h"

namespace {

using qvtest::descriptorCount;
using qvtest::settledDescriptorCount;

constexpr int kCycles = 1000;

// What each open descriptor refers to, for the failure message.
std::string describeDescriptors() {
    std::string text;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return text;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        text += std::string(entry->d_name) + " -> " + target + "\n";
    }
    ::closedir(dir);
    return text;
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
    const int before = settledDescriptorCount();
    const std::string openBefore = describeDescriptors();
    ASSERT_GT(before, 0);
    int failures = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) failures += !oneLifetime(cycle);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(settledDescriptorCount(), before) << "before:\n"
                                                << openBefore << "after:\n"
                                                << describeDescriptors();
    EXPECT_EQ(instrument.claims(), instrument.releases());
}

}  // namespace
