// USB instruments through the C interface of the shipped DLL under Wine: discovery through
// SetupAPI and the registry, and what only Windows counts: the pipe files a close leaves open,
// and a never-opened instance with nothing registered. The scenarios both OSes run, on the
// stand-in instrument's message-mode named pipe, are in tests/shared/usb_scenarios.cpp.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_usb_devices.h"
#include "pipe_instrument.h"
#include "qvconnector.h"
#include "support/owned_instance.h"
#include "support/usb_replies.h"

namespace {

using wintest::deviceId;
using wintest::FakeUsbDevices;
using wintest::PipeInstrument;
using Clock = std::chrono::steady_clock;

using qvtest::Instance;
using qvtest::makeUsb;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::int32_t> listSlots() {
    std::vector<std::int32_t> slots(QVCONNECTOR_USB_SLOTS, -1);
    EXPECT_TRUE(qvconnector_getQVDevices(slots.data()));
    return slots;
}

// ---- Discovery ---------------------------------------------------------------------------------

TEST(UsbDiscovery, NoInstrumentGivesAllZeroSlots) {
    FakeUsbDevices devices;
    EXPECT_EQ(listSlots(), std::vector<std::int32_t>(32, 0));
}

TEST(UsbDiscovery, SlotsHoldTheTypeAtEachPosition) {
    FakeUsbDevices devices;
    // The platform lists interfaces in the order of their names, so these take positions 0 to 3.
    for (const char* product : {"0A05", "0A0C", "0A1B", "BEEF"}) {
        ASSERT_FALSE(devices.add(deviceId(product)).empty()) << devices.error();
    }
    std::vector<std::int32_t> expected(32, 0);
    expected[0] = 5;
    expected[1] = 12;
    expected[2] = 27;
    EXPECT_EQ(listSlots(), expected);
}

// ---- Whole instances ---------------------------------------------------------------------------

// A type-5 instrument at position 0, opened; each test scripts its answers.
class UsbInstance : public testing::Test {
  protected:
    void start() {
        const std::string path = devices_.add(deviceId("0A05"));
        ASSERT_FALSE(path.empty()) << devices_.error();
        instrument_ = std::make_unique<PipeInstrument>(path);
        ASSERT_TRUE(instrument_->ready()) << instrument_->failure();
        ASSERT_EQ(listSlots()[0], 5);
        instance_ = makeUsb(5, 0);
        ASSERT_TRUE(qvconnector_openConnection(instance_.get(), nullptr));
    }
    void TearDown() override {
        if (instance_) {
            EXPECT_TRUE(qvconnector_closeConnection(instance_.get()));
        }
    }

    FakeUsbDevices devices_;
    std::unique_ptr<PipeInstrument> instrument_;
    Instance instance_;
};

using qvtest::ipReply;

// Closing with the reads pending ends them within the bound and closes both pipe files; the
// instrument is free for the next open.
TEST_F(UsbInstance, CloseWithReadsPendingIsBoundedAndClosesTheFiles) {
    ASSERT_NO_FATAL_FAILURE(start());
    instrument_->scriptReply(ipReply(1));
    std::uint32_t ip = 0;
    ASSERT_TRUE(qvconnector_ipReader(instance_.get(), &ip));
    ASSERT_EQ(instrument_->openHandles(2, wintest::kHandleWaitMs), 2);
    const auto begin = Clock::now();
    EXPECT_TRUE(qvconnector_closeConnection(instance_.get()));
    EXPECT_LT(secondsSince(begin), 0.5) << "the pending reads' cancel is collected in 100 ms";
    EXPECT_EQ(instrument_->openHandles(0, wintest::kHandleWaitMs), 0) << "both pipe files closed";
    ASSERT_TRUE(qvconnector_openConnection(instance_.get(), nullptr));
    instrument_->scriptReply(ipReply(2));
    EXPECT_TRUE(qvconnector_ipReader(instance_.get(), &ip));
    EXPECT_EQ(ip, 2u);
    EXPECT_EQ(instrument_->failure(), "");
}

TEST(UsbNeverOpened, ReadersStoreZeroAndChangersStillPause) {
    FakeUsbDevices devices;
    Instance instance = makeUsb(5, 0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(qvconnector_openConnection(instance.get(), nullptr)) << "nothing attached";
    std::uint32_t ip = 0xFFFFFFFF;
    EXPECT_FALSE(qvconnector_ipReader(instance.get(), &ip));
    EXPECT_EQ(ip, 0u);
    const auto begin = Clock::now();
    EXPECT_FALSE(qvconnector_gatewayChanger(instance.get(), 0x01020304));
    EXPECT_GE(secondsSince(begin), 0.095);
    EXPECT_TRUE(qvconnector_closeConnection(instance.get()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
