// USB instruments through the C interface of the shipped library, over libusb against
// instruments emulated on a umockdev bus.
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

// A report as the instrument receives it: the given leading bytes, zero up to `size`.
Bytes report(Bytes leading, std::size_t size = 64) {
    leading.resize(size, 0);
    return leading;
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

TEST_F(UsbReports, EachOperationWritesItsReport) {
    const struct {
        const char* what;
        std::function<bool(ConnectorInstance*)> run;
        Bytes expected;
        std::size_t replySize = 0;  // what the operation asks for
    } cases[] = {
        {"ipChanger",
         [](ConnectorInstance* i) { return qvconnector_ipChanger(i, 0xC0A80102); },
         {0xF9, 0x00, 0x00, 0x00, 0x02, 0x01, 0xA8, 0xC0}},
        {"maskChanger",
         [](ConnectorInstance* i) { return qvconnector_maskChanger(i, 0xFFFFFF00); },
         {0xF9, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF}},
        {"gatewayChanger",
         [](ConnectorInstance* i) { return qvconnector_gatewayChanger(i, 0x0A000001); },
         {0xF9, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x0A}},
        {"ipReader",
         [](ConnectorInstance* i) {
             uint32_t v;
             return qvconnector_ipReader(i, &v);
         },
         report({0xF9, 0x01, 0x00, 0x00}), 6},
        {"maskReader",
         [](ConnectorInstance* i) {
             uint32_t v;
             return qvconnector_maskReader(i, &v);
         },
         report({0xF9, 0x01, 0x00, 0x01}), 6},
        {"gatewayReader",
         [](ConnectorInstance* i) {
             uint32_t v;
             return qvconnector_gatewayReader(i, &v);
         },
         report({0xF9, 0x01, 0x00, 0x02}), 6},
        {"MACAddrReader",
         [](ConnectorInstance* i) {
             uint64_t v;
             return qvconnector_MACAddrReader(i, &v);
         },
         report({0xF9, 0x01, 0x00, 0x03}), 6},
        {"boardIdReader",
         [](ConnectorInstance* i) {
             uint16_t v;
             return qvconnector_boardIdReader(i, &v);
         },
         report({0xFA, 0x01, 0x00, 0x09}), 20},
        {"boardFwRev",
         [](ConnectorInstance* i) {
             uint16_t v;
             return qvconnector_boardFwRev(i, &v);
         },
         report({0xFA, 0x01, 0x00, 0x00}), 20},
        {"accessRegister sends only rw and the low address byte",
         [](ConnectorInstance* i) {
             uint16_t area[10] = {0x5678};
             return qvconnector_accessRegister(i, 1, 3, 0x1234, area);
         },
         report({0xFA, 0x01, 0x00, 0x34}), 20},
        {"bootLoader ignores its arguments",
         [](ConnectorInstance* i) {
             const uint8_t data[2] = {0x34, 0x12};
             return qvconnector_bootLoader(i, 1, 2, 3, data);
         },
         report({0xFA, 0x00, 0x04, 0x02}), 6},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A reply of the size each request asks for; a network write is not answered.
        if (c.replySize > 0) instrument_.scriptReply(Bytes(c.replySize, 0x11));
        EXPECT_TRUE(c.run(usb_.get()));
        const std::vector<Bytes> reports = instrument_.reports();
        ASSERT_EQ(reports.size(), seen + 1);
        EXPECT_EQ(reports.back(), c.expected);
        seen = reports.size();
    }
}

TEST_F(UsbReports, ChangersPauseAfterTheirWriteAndReadNothing) {
    const std::size_t pending = instrument_.transfersSeen();  // the reads kept from the open
    const auto start = Clock::now();
    EXPECT_TRUE(qvconnector_ipChanger(usb_.get(), 0xC0A80102));
    EXPECT_GE(millisSince(start), 100);
    EXPECT_EQ(instrument_.transfersSeen(), pending + 1);  // the write alone
}

TEST_F(UsbReports, ReadersBuildTheirValuesLittleEndian) {
    instrument_.scriptReply({0x02, 0x01, 0xA8, 0xC0, 0xEE, 0xEE});
    uint32_t ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0xC0A80102u);

    instrument_.scriptReply({0x00, 0xFF, 0xFF, 0xFF, 0, 0});
    uint32_t mask = 0;
    EXPECT_TRUE(qvconnector_maskReader(usb_.get(), &mask));
    EXPECT_EQ(mask, 0xFFFFFF00u);

    instrument_.scriptReply({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    uint64_t mac = 0;
    EXPECT_TRUE(qvconnector_MACAddrReader(usb_.get(), &mac));
    EXPECT_EQ(mac, 0x0000665544332211u);
}

TEST_F(UsbReports, BoardIdentifierIsDecimalAndConvertedAbove10000) {
    const struct {
        std::uint8_t high, low;
        uint16_t expected;
    } cases[] = {
        {2, 10, 210},      {100, 0, 10000},  // the limit itself stays
        {100, 5, 3921},                      // 10005 = 0x2715
        {99, 200, 4016},                     // 10100 = 0x2774
        {255, 255, 10155},                   // 25755 = 0x649B
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.high) + " " + std::to_string(c.low));
        Bytes reply(20, 0);
        reply[0] = c.high;
        reply[1] = c.low;
        instrument_.scriptReply(reply);
        uint16_t id = 0;
        EXPECT_TRUE(qvconnector_boardIdReader(usb_.get(), &id));
        EXPECT_EQ(id, c.expected);
    }
}

TEST_F(UsbReports, FirmwareRevisionIsReplyByteOne) {
    instrument_.scriptReply({7, 3});
    uint16_t revision = 0;
    EXPECT_TRUE(qvconnector_boardFwRev(usb_.get(), &revision));
    EXPECT_EQ(revision, 3);
}

TEST_F(UsbReports, RegisterQueryWritesTwentyBytesIntoTheCallersArea) {
    Bytes reply(20);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i + 1);
    instrument_.scriptReply(reply);
    std::uint8_t area[24];
    std::memset(area, 0xAB, sizeof area);
    EXPECT_TRUE(qvconnector_accessRegister(usb_.get(), 0, 0, 4, reinterpret_cast<uint16_t*>(area)));
    EXPECT_EQ(Bytes(area, area + 20), reply);
    EXPECT_EQ(Bytes(area + 20, area + 24), Bytes(4, 0xAB));
}

// A reply shorter than asked for: the value readers need every byte they build from, the raw
// query and the boot loader take what came.
TEST_F(UsbReports, ShortAndEmptyReplies) {
    instrument_.scriptReply({0x02, 0x01, 0xA8});
    uint32_t ip = 0;
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0x00A80102u);

    instrument_.scriptReply({});
    ip = 1;
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0u);

    instrument_.scriptReply({0x11, 0x22, 0x33, 0x44});
    uint64_t mac = 0;
    EXPECT_FALSE(qvconnector_MACAddrReader(usb_.get(), &mac));
    EXPECT_EQ(mac, 0x44332211u);

    // A reply too short for the identity leaves the caller's word as it was.
    instrument_.scriptReply({5});
    uint16_t id = 77;
    EXPECT_FALSE(qvconnector_boardIdReader(usb_.get(), &id));
    EXPECT_EQ(id, 77);
    uint16_t revision = 77;
    instrument_.scriptReply({5});
    EXPECT_FALSE(qvconnector_boardFwRev(usb_.get(), &revision));
    EXPECT_EQ(revision, 77);

    // A register access gets the whole 20-byte reply or fails: the rest of the area would hold
    // bytes of an earlier call.
    instrument_.scriptReply({1, 2, 3, 4, 5});
    std::uint8_t area[20];
    std::memset(area, 0xAB, sizeof area);
    EXPECT_FALSE(
        qvconnector_accessRegister(usb_.get(), 0, 0, 1, reinterpret_cast<uint16_t*>(area)));

    instrument_.scriptReply({});
    const uint8_t data[2] = {0, 0};
    EXPECT_TRUE(qvconnector_bootLoader(usb_.get(), 0, 0, 0, data));

    // Nothing was left over for a later exchange, and the pipes are still open.
    instrument_.scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0xC0A80102u);
}

TEST_F(UsbReports, LateReplyIsNeverTakenByTheNextExchange) {
    // The first read gets no reply in time; the instrument's answer comes after the library
    // gave up on it, and must not be taken as the answer to the next report.
    uint32_t ip = 0;
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    instrument_.sendUnasked({0x09, 0x09, 0x09, 0x09, 0, 0});
    instrument_.scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
    ip = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0xC0A80102u) << "took the late reply";
    EXPECT_LT(millisSince(start), 1000) << "the stray reply is drained within its window";

    // In step again: the next exchange costs no drain.
    instrument_.scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0xC0A80102u);
}

// Reports the instrument sends that nobody asked for (firmware under development repeats its
// last answer, or sends noise) wait in the read pipe. The next exchange reads them out before its
// report goes out: every reader returns its own reply's value, never the stray.
TEST_F(UsbReports, UnaskedReportsAreNeverTakenAsAnAnswer) {
    using Read = std::function<bool(ConnectorInstance*, std::uint64_t*)>;
    const auto reply20 = [](std::uint8_t a, std::uint8_t b) {
        Bytes bytes(20, 0);
        bytes[0] = a;
        bytes[1] = b;
        return bytes;
    };
    const struct {
        const char* name;
        Bytes reply;
        Read read;
        std::uint64_t value;
    } readers[] = {
        {"ipReader",
         {0x02, 0x01, 0xA8, 0xC0, 0, 0},
         [](ConnectorInstance* i, std::uint64_t* v) {
             uint32_t x = 0;
             const bool ok = qvconnector_ipReader(i, &x);
             *v = x;
             return ok;
         },
         0xC0A80102},
        {"maskReader",
         {0x00, 0xFF, 0xFF, 0xFF, 0, 0},
         [](ConnectorInstance* i, std::uint64_t* v) {
             uint32_t x = 0;
             const bool ok = qvconnector_maskReader(i, &x);
             *v = x;
             return ok;
         },
         0xFFFFFF00},
        {"gatewayReader",
         {0x01, 0x01, 0xA8, 0xC0, 0, 0},
         [](ConnectorInstance* i, std::uint64_t* v) {
             uint32_t x = 0;
             const bool ok = qvconnector_gatewayReader(i, &x);
             *v = x;
             return ok;
         },
         0xC0A80101},
        {"MACAddrReader",
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
         [](ConnectorInstance* i, std::uint64_t* v) { return qvconnector_MACAddrReader(i, v); },
         0x665544332211},
        {"boardIdReader", reply20(2, 10),
         [](ConnectorInstance* i, std::uint64_t* v) {
             uint16_t x = 0;
             const bool ok = qvconnector_boardIdReader(i, &x);
             *v = x;
             return ok;
         },
         210},
        {"boardFwRev", reply20(7, 3),
         [](ConnectorInstance* i, std::uint64_t* v) {
             uint16_t x = 0;
             const bool ok = qvconnector_boardFwRev(i, &x);
             *v = x;
             return ok;
         },
         3},
    };
    const Bytes noise = report({0x5A, 0xA5, 0x3C, 0xC3, 0x0F, 0xF0});
    const Bytes shortNoise = {0xEE, 0xEE};
    const Bytes kRepeat = {};  // stands for a repeat of the instrument's last answer
    const struct {
        const char* what;
        bool afterOpen;  // otherwise right after a good exchange
        std::vector<Bytes> strays;
    } cases[] = {
        {"a repeat right after open", true, {kRepeat}},
        {"noise right after open", true, {noise}},
        {"several right after open", true, {kRepeat, noise, shortNoise}},
        {"a repeat after a good exchange", false, {kRepeat}},
        {"noise after a good exchange", false, {shortNoise}},
        {"several after a good exchange", false, {noise, kRepeat, kRepeat, shortNoise}},
    };
    const std::size_t count = sizeof readers / sizeof readers[0];
    for (const auto& c : cases) {
        for (std::size_t r = 0; r < count; ++r) {
            SCOPED_TRACE(std::string(c.what) + ", then " + readers[r].name);
            // A good exchange of another reader gives the instrument a last answer to repeat.
            const auto& before = readers[(r + 1) % count];
            instrument_.scriptReply(before.reply);
            std::uint64_t value = 0;
            ASSERT_TRUE(before.read(usb_.get(), &value));
            if (c.afterOpen) {
                ASSERT_TRUE(qvconnector_closeConnection(usb_.get()));
                ASSERT_TRUE(qvconnector_openConnection(usb_.get(), nullptr));
            }
            for (const Bytes& stray : c.strays) {
                instrument_.sendUnasked(stray.empty() ? before.reply : stray);
            }
            instrument_.scriptReply(readers[r].reply);
            value = 0;
            EXPECT_TRUE(readers[r].read(usb_.get(), &value));
            EXPECT_EQ(value, readers[r].value) << "took a stray report as the answer";
        }
    }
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

TEST_F(UsbReports, ASilentInstrumentTimesOutAndTheNextExchangeWorks) {
    testing::internal::CaptureStdout();
    uint32_t ip = 1;
    const auto start = Clock::now();
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    const long long elapsed = millisSince(start);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ip, 0u);
    EXPECT_GE(elapsed, 95);
    EXPECT_LT(elapsed, 1000);

    instrument_.scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0xC0A80102u);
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
