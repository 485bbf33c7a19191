// USB instruments through the C interface of the shipped library, over libusb against
// instruments emulated on a umockdev bus: what only this bus can set up or count (port paths,
// foreign devices, missing endpoints, claims and releases, URB types, held writes and cancels,
// short writes, removal, the transfer error's code). The scenarios both OSes run are in
// tests/shared/usb_scenarios.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "emulated_instrument.h"
#include "qvconnector.h"
#include "usb_instance.h"

namespace {

using qvtest::Bytes;
using qvtest::EmulatedBus;
using qvtest::EmulatedInstrument;
using qvtest::InstrumentSetup;

using Clock = std::chrono::steady_clock;

using qvtest::Instance;
using qvtest::makeUsb;

InstrumentSetup at(std::uint8_t port, std::uint16_t productId, std::uint8_t bus = 1) {
    InstrumentSetup setup;
    setup.bus = bus;
    setup.ports = {port};
    setup.productId = productId;
    setup.serial = "SN" + std::to_string(bus) + "-" + std::to_string(port);
    return setup;
}

std::vector<int32_t> listSlots() {
    std::vector<int32_t> slots(QVCONNECTOR_USB_SLOTS, -1);
    EXPECT_TRUE(qvconnector_getQVDevices(slots.data()));
    return slots;
}

long long millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---- Discovery ---------------------------------------------------------------------------------

TEST(UsbDiscovery, NoInstrumentGivesAllZeroSlots) {
    EmulatedBus bus;
    bus.addForeignDevice(1, {1}, 0x046D, 0xC52B);
    EXPECT_EQ(listSlots(), std::vector<int32_t>(32, 0));
}

TEST(UsbDiscovery, SlotsHoldTheTypeAtEachPosition) {
    EmulatedBus bus;
    bus.add(at(1, 0x0A05));
    bus.add(at(2, 0x0A0C));
    bus.add(at(3, 0x1234));  // the vendor's, but no product of the table
    bus.addForeignDevice(1, {4}, 0x046D, 0xC52B);
    bus.add(at(5, 0x0A1B));
    std::vector<int32_t> expected(32, 0);
    expected[0] = 5;
    expected[1] = 12;
    expected[2] = 0;
    expected[3] = 27;  // the foreign device takes no position
    EXPECT_EQ(listSlots(), expected);
}

TEST(UsbDiscovery, PositionsFollowBusThenPortPath) {
    EmulatedBus bus;
    // Added out of order; each product marks one place.
    bus.add(at(1, 0x0A04, 2));
    bus.add(at(5, 0x0A03));
    bus.addHub(1, {2});
    InstrumentSetup deep = at(0, 0x0A02);
    deep.ports = {2, 3};
    bus.add(deep);
    deep.ports = {2, 1};
    deep.productId = 0x0A01;
    bus.add(deep);
    const std::vector<int32_t> slots = listSlots();
    EXPECT_EQ(std::vector<int32_t>(slots.begin(), slots.begin() + 5),
              (std::vector<int32_t>{1, 2, 3, 4, 0}));
}

TEST(UsbDiscovery, OnlyTheFirst32PositionsAreReportedButLaterOnesOpen) {
    EmulatedBus bus;
    for (std::uint8_t port = 1; port <= 34; ++port) {
        bus.add(at(port, static_cast<std::uint16_t>(0x0A01 + (port - 1) % 27)));
    }
    const std::vector<int32_t> slots = listSlots();
    for (int position = 0; position < 32; ++position) {
        EXPECT_EQ(slots[position], 1 + position % 27) << "position " << position;
    }
    // Position 33 holds the 34th device, of type 1 + 33 % 27 = 7.
    Instance last = makeUsb(7, 33);
    EXPECT_TRUE(qvconnector_openConnection(last.get(), nullptr));
}

// ---- Opening and closing -----------------------------------------------------------------------

TEST(UsbPipes, OpenFailsWhereNoMatchingInstrumentIs) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(at(1, 0x0A05));
    const struct {
        const char* what;
        int32_t type;
        int32_t position;
    } cases[] = {
        {"no interface at the position", 5, 1},
        {"another product's type", 12, 0},
        {"a type past the table", 28, 0},
        {"a negative type", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Instance usb = makeUsb(c.type, c.position);
        ASSERT_NE(usb, nullptr);  // creation never looks for the device
        EXPECT_FALSE(qvconnector_openConnection(usb.get(), nullptr));
        EXPECT_TRUE(qvconnector_closeConnection(usb.get()));
        uint32_t ip = 1;
        EXPECT_FALSE(qvconnector_ipReader(usb.get(), &ip));
        EXPECT_EQ(ip, 0u);
    }
    EXPECT_EQ(instrument.claims(), 0);
    EXPECT_EQ(instrument.transfersSeen(), 0u);
}

TEST(UsbPipes, TypeZeroOpensAnyInstrumentOfTheVendor) {
    EmulatedBus bus;
    bus.add(at(1, 0x1234));
    Instance usb = makeUsb(0, 0);
    EXPECT_TRUE(qvconnector_openConnection(usb.get(), "ignored"));
    EXPECT_TRUE(qvconnector_closeConnection(usb.get()));
}

TEST(UsbPipes, HalfOpenFailsUntilClosedAndThenClosesCleanly) {
    EmulatedBus bus;
    InstrumentSetup setup = at(1, 0x0A05);
    setup.inEndpoint = false;  // the read pipe cannot open
    EmulatedInstrument& instrument = bus.add(setup);
    Instance usb = makeUsb(5, 0);
    EXPECT_FALSE(qvconnector_openConnection(usb.get(), nullptr));
    EXPECT_EQ(instrument.claims(), 1);  // the write pipe holds the device
    uint32_t ip = 1;
    EXPECT_FALSE(qvconnector_ipReader(usb.get(), &ip));
    EXPECT_FALSE(qvconnector_ipChanger(usb.get(), 0x01020304));
    EXPECT_EQ(instrument.transfersSeen(), 0u);
    EXPECT_TRUE(qvconnector_closeConnection(usb.get()));
    EXPECT_EQ(instrument.releases(), 1);
}

TEST(UsbPipes, CloseIsTrueWhenNothingIsOpenAndReopeningWorks) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(at(1, 0x0A05));
    Instance usb = makeUsb(5, 0);
    EXPECT_TRUE(qvconnector_closeConnection(usb.get()));
    ASSERT_TRUE(qvconnector_openConnection(usb.get(), nullptr));
    EXPECT_TRUE(qvconnector_closeConnection(usb.get()));
    EXPECT_TRUE(qvconnector_closeConnection(usb.get()));
    ASSERT_TRUE(qvconnector_openConnection(usb.get(), nullptr));
    instrument.scriptReply({7, 3});
    uint16_t revision = 0;
    EXPECT_TRUE(qvconnector_boardFwRev(usb.get(), &revision));
    EXPECT_EQ(revision, 3);
    EXPECT_EQ(instrument.claims(), 2);
    EXPECT_EQ(instrument.releases(), 1);
}

TEST(UsbPipes, OpeningAgainReleasesThePipesOfTheFirstOpen) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(at(1, 0x0A05));
    Instance usb = makeUsb(5, 0);
    ASSERT_TRUE(qvconnector_openConnection(usb.get(), nullptr));
    ASSERT_TRUE(qvconnector_openConnection(usb.get(), nullptr));
    EXPECT_EQ(instrument.claims(), 2);
    EXPECT_EQ(instrument.releases(), 1);
    EXPECT_TRUE(qvconnector_closeConnection(usb.get()));
    EXPECT_EQ(instrument.releases(), 2);
}

TEST(UsbPipes, DestroyingAnOpenInstanceReleasesTheDevice) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(at(1, 0x0A05));
    Instance usb = makeUsb(5, 0);
    ASSERT_TRUE(qvconnector_openConnection(usb.get(), nullptr));
    usb.reset();
    EXPECT_EQ(instrument.releases(), 1);
    // The device is free for the next instance.
    Instance next = makeUsb(5, 0);
    EXPECT_TRUE(qvconnector_openConnection(next.get(), nullptr));
}

// One bus per process: each endpoint kind is its own test.
class UsbEndpointKinds : public ::testing::TestWithParam<bool> {};

TEST_P(UsbEndpointKinds, TransferTypeFollowsTheEndpointDescriptor) {
    const bool interrupt = GetParam();
    EmulatedBus bus;
    InstrumentSetup setup = at(1, 0x0A05);
    setup.interruptEndpoints = interrupt;
    EmulatedInstrument& instrument = bus.add(setup);
    Instance usb = makeUsb(5, 0);
    ASSERT_TRUE(qvconnector_openConnection(usb.get(), nullptr));
    const std::size_t atOpen = instrument.transfersSeen();
    EXPECT_GE(atOpen, 1u);
    instrument.scriptReply({1, 2, 3, 4, 5, 6});
    uint32_t ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(usb.get(), &ip));
    EXPECT_EQ(ip, 0x04030201u);
    const std::uint8_t expected = interrupt ? 1 : 3;  // usbfs URB types
    // The reads kept pending from the open, the report, the read that took the reply's place.
    EXPECT_EQ(instrument.urbTypesSeen(), std::vector<std::uint8_t>(atOpen + 2, expected));
}

INSTANTIATE_TEST_SUITE_P(Endpoints, UsbEndpointKinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Interrupt" : "Bulk";
                         });

// ---- Reports and replies -----------------------------------------------------------------------

class UsbReports : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(qvconnector_openConnection(usb_.get(), nullptr)); }

    EmulatedBus bus_;
    EmulatedInstrument& instrument_ = bus_.add(at(1, 0x0A05));
    Instance usb_ = makeUsb(5, 0);
};

TEST_F(UsbReports, ChangersPauseAfterTheirWriteAndReadNothing) {
    const std::size_t pending = instrument_.transfersSeen();  // the reads kept from the open
    const auto start = Clock::now();
    EXPECT_TRUE(qvconnector_ipChanger(usb_.get(), 0xC0A80102));
    EXPECT_GE(millisSince(start), 100);
    EXPECT_EQ(instrument_.transfersSeen(), pending + 1);  // the write alone
}

// A write the instrument never takes ends by the exchange's deadline (and the collection of its
// cancel), for readers and changers alike, and prints nothing; once the instrument takes writes
// again, so does the instance.
TEST_F(UsbReports, AWriteTheInstrumentNeverTakesEndsWithinTheBound) {
    instrument_.holdWrites(true);
    const struct {
        const char* what;
        std::function<bool()> run;
        long long atLeastMs;
    } cases[] = {
        {"ipReader",
         [this] {
             uint32_t ip = 0;
             return qvconnector_ipReader(usb_.get(), &ip);
         },
         95},
        {"maskChanger", [this] { return qvconnector_maskChanger(usb_.get(), 0xFFFF0000); }, 195},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStdout();
        const auto start = Clock::now();
        EXPECT_FALSE(c.run());
        const long long elapsed = millisSince(start);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_GE(elapsed, c.atLeastMs);
        EXPECT_LT(elapsed, 1500) << "the exchange's bound, with generous slack";
    }
    instrument_.holdWrites(false);
    instrument_.scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
    uint32_t ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0xC0A80102u);
}

// A cancel the driver is slow to honour: the exchange still ends within its bound (and the
// collection of the cancel), the pipe refuses transfers while the cancelled one is out, and takes
// them again once it is back. A close while one is out ends in time and releases the device.
TEST_F(UsbReports, ACancelTheDriverIsSlowToHonourEndsWithinTheBound) {
    instrument_.holdCancels(true);
    uint32_t ip = 1;
    auto start = Clock::now();
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));  // no reply: its read is cancelled
    EXPECT_LT(millisSince(start), 1500) << "the exchange's bound, with generous slack";
    start = Clock::now();
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip)) << "the read pipe is still busy";
    EXPECT_LT(millisSince(start), 1500);

    instrument_.holdCancels(false);
    instrument_.scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0xC0A80102u);

    instrument_.holdCancels(true);
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    start = Clock::now();
    EXPECT_TRUE(qvconnector_closeConnection(usb_.get()));
    EXPECT_LT(millisSince(start), 1000);
    EXPECT_EQ(instrument_.claims(), instrument_.releases());
}

TEST_F(UsbReports, AWriteThatDoesNotGoOutWholeFails) {
    instrument_.limitWrites(4);
    EXPECT_FALSE(qvconnector_ipChanger(usb_.get(), 0xC0A80102));
    instrument_.scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
    uint32_t ip = 1;
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(instrument_.reports().size(), 2u);  // no read followed the short write
}

TEST_F(UsbReports, CompatibleModeHasNoUsbForm) {
    const std::size_t pending = instrument_.transfersSeen();  // the reads kept from the open
    uint32_t ip = 5;
    EXPECT_FALSE(qvconnector_compatibleModeIpReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 5u);
    EXPECT_FALSE(qvconnector_compatibleModeIpChanger(usb_.get(), 0x0100A8C0));
    EXPECT_EQ(instrument_.transfersSeen(), pending);
}

TEST_F(UsbReports, AReplyLargerThanAPacketFailsWithTheTransferError) {
    instrument_.scriptReply(Bytes(70, 0x42));
    testing::internal::CaptureStdout();
    uint32_t ip = 1;
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: -8");  // LIBUSB_ERROR_OVERFLOW
    // Not a lost device: the pipes stay open.
    instrument_.scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
}

// ---- Removal -----------------------------------------------------------------------------------

TEST_F(UsbReports, UnpluggedBetweenExchangesClosesBothPipes) {
    instrument_.unplug();
    uint32_t ip = 1;
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    const std::size_t transfers = instrument_.transfersSeen();
    const auto start = Clock::now();
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    uint16_t id = 0;
    EXPECT_FALSE(qvconnector_boardIdReader(usb_.get(), &id));
    EXPECT_LT(millisSince(start), 50);  // nothing was waited for
    EXPECT_EQ(instrument_.transfersSeen(), transfers);
    EXPECT_TRUE(qvconnector_closeConnection(usb_.get()));
}

// Removed while the reply is awaited, or while the report is held unwritten: the transfer the
// driver took fails with the lost device's code, which is printed, and both pipes close. One
// device per process: each moment is its own test.
class UsbUnpluggedMidExchange : public UsbReports, public testing::WithParamInterface<bool> {};

TEST_P(UsbUnpluggedMidExchange, ClosesBothPipes) {
    const bool duringWrite = GetParam();
    if (duringWrite) instrument_.holdWrites(true);
    testing::internal::CaptureStdout();
    bool ok = true;
    uint32_t ip = 1;
    std::thread reader([&] { ok = qvconnector_ipReader(usb_.get(), &ip); });
    // The reply's read comes after the report; the read-out's read before it does not count.
    const bool pending = duringWrite ? instrument_.waitForPendingWrite(2000)
                                     : instrument_.waitForPendingRead(2000, 1);
    instrument_.unplug();
    reader.join();
    ASSERT_TRUE(pending);
    EXPECT_FALSE(ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: -4");  // LIBUSB_ERROR_NO_DEVICE

    const std::size_t transfers = instrument_.transfersSeen();
    EXPECT_FALSE(qvconnector_ipChanger(usb_.get(), 1));
    uint64_t mac = 0;
    EXPECT_FALSE(qvconnector_MACAddrReader(usb_.get(), &mac));
    EXPECT_EQ(instrument_.transfersSeen(), transfers);
    EXPECT_FALSE(qvconnector_openConnection(usb_.get(), nullptr));
}

INSTANTIATE_TEST_SUITE_P(Moments, UsbUnpluggedMidExchange, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "DuringTheWrite" : "DuringTheRead";
                         });

TEST(UsbNeverOpened, OperationsFailWithoutTransfers) {
    EmulatedBus bus;
    EmulatedInstrument& instrument = bus.add(at(1, 0x0A05));
    Instance usb = makeUsb(5, 0);
    testing::internal::CaptureStdout();
    uint32_t ip = 1;
    EXPECT_FALSE(qvconnector_ipReader(usb.get(), &ip));
    EXPECT_EQ(ip, 0u);
    uint64_t mac = 1;
    EXPECT_FALSE(qvconnector_MACAddrReader(usb.get(), &mac));
    EXPECT_EQ(mac, 0u);
    uint16_t id = 9;
    EXPECT_FALSE(qvconnector_boardIdReader(usb.get(), &id));
    EXPECT_EQ(id, 9);
    const auto start = Clock::now();
    EXPECT_FALSE(qvconnector_gatewayChanger(usb.get(), 1));
    EXPECT_GE(millisSince(start), 100);  // the changer's pause happens all the same
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(instrument.transfersSeen(), 0u);
}

}  // namespace
