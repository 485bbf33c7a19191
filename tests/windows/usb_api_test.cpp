// USB instruments through the C interface of the shipped DLL under Wine: discovery through
// SetupAPI and the registry, and whole instances whose driver pipes are the stand-in
// instrument's message-mode named pipe, which keeps report boundaries as USB does.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_usb_devices.h"
#include "pipe_instrument.h"
#include "qvconnector.h"
#include "support/owned_instance.h"
#include "support/usb_replies.h"

namespace {

using wintest::Bytes;
using wintest::deviceId;
using wintest::FakeUsbDevices;
using wintest::PipeInstrument;
using wintest::report;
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

struct Operation {
    const char* name;
    Bytes answer;  // empty: the operation reads no reply
    Bytes sent;    // the report as the instrument receives it
    // Runs the operation; returns its result and what it stored, as text.
    std::function<bool(ConnectorInstance*, std::string*)> run;
    std::string stored;
    double minimumSeconds = 0;
};

void PrintTo(const Operation& operation, std::ostream* out) { *out << operation.name; }

std::string hexValue(unsigned long long value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", value);
    return text;
}

const Operation kOperations[] = {
    {"IpReader",
     {0x02, 0x01, 0xA8, 0xC0, 0xEE, 0xEE},
     report({0xF9, 0x01, 0x00, 0x00}),
     [](ConnectorInstance* i, std::string* stored) {
         std::uint32_t ip = 0;
         const bool ok = qvconnector_ipReader(i, &ip);
         *stored = hexValue(ip);
         return ok;
     },
     "0xc0a80102"},
    {"GatewayReader",
     {0x01, 0x01, 0xA8, 0xC0, 0x00, 0x00},
     report({0xF9, 0x01, 0x00, 0x02}),
     [](ConnectorInstance* i, std::string* stored) {
         std::uint32_t gateway = 0;
         const bool ok = qvconnector_gatewayReader(i, &gateway);
         *stored = hexValue(gateway);
         return ok;
     },
     "0xc0a80101"},
    {"MACAddrReader",
     {0x11, 0x22, 0x33, 0x44, 0x55, 0x66},
     report({0xF9, 0x01, 0x00, 0x03}),
     [](ConnectorInstance* i, std::string* stored) {
         std::uint64_t mac = 0;
         const bool ok = qvconnector_MACAddrReader(i, &mac);
         *stored = hexValue(mac);
         return ok;
     },
     "0x665544332211"},
    {"IpChangerSendsEightBytes",
     {},
     {0xF9, 0x00, 0x00, 0x00, 0x02, 0x01, 0xA8, 0xC0},
     [](ConnectorInstance* i, std::string*) { return qvconnector_ipChanger(i, 0xC0A80102); },
     "",
     0.095},
    {"MaskChanger",
     {},
     {0xF9, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF},
     [](ConnectorInstance* i, std::string*) { return qvconnector_maskChanger(i, 0xFFFFFF00); },
     "",
     0.095},
    {"BoardIdAbove10000IsConverted",
     Bytes{100, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     report({0xFA, 0x01, 0x00, 0x09}),
     [](ConnectorInstance* i, std::string* stored) {
         std::uint16_t id = 0;
         const bool ok = qvconnector_boardIdReader(i, &id);
         *stored = std::to_string(id);
         return ok;
     },
     "3921"},
    {"FirmwareRevisionIsByteOne", Bytes{7, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     report({0xFA, 0x01, 0x00, 0x00}),
     [](ConnectorInstance* i, std::string* stored) {
         std::uint16_t revision = 0;
         const bool ok = qvconnector_boardFwRev(i, &revision);
         *stored = std::to_string(revision);
         return ok;
     },
     "3"},
    {"RegisterAccessSendsRwAndLowAddressByteOnly",
     Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
     report({0xFA, 0x01, 0x00, 0x34}),
     [](ConnectorInstance* i, std::string* stored) {
         std::uint16_t area[10] = {0x5678};
         const bool ok = qvconnector_accessRegister(i, 1, 3, 0x1234, area);
         *stored = hexValue(area[0]) + " " + hexValue(area[9]);
         return ok;
     },
     "0x201 0x1413"},
    {"BootLoaderSendsItsReportWhateverTheArguments", Bytes(6, 0x00),
     report({0xFA, 0x00, 0x04, 0x02}),
     [](ConnectorInstance* i, std::string*) {
         const std::uint8_t data[2] = {0xAB, 0xCD};
         return qvconnector_bootLoader(i, 1, 7, 99, data);
     },
     ""},
};

class UsbOperation : public UsbInstance, public testing::WithParamInterface<Operation> {};

TEST_P(UsbOperation, OneReportOneReply) {
    const Operation& operation = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    if (!operation.answer.empty()) instrument_->scriptReply(operation.answer);

    std::string stored;
    const auto begin = Clock::now();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(operation.run(instance_.get(), &stored));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_GE(secondsSince(begin), operation.minimumSeconds);
    EXPECT_EQ(stored, operation.stored);
    EXPECT_EQ(instrument_->reports(1), std::vector<Bytes>{operation.sent});
}

INSTANTIATE_TEST_SUITE_P(Exports, UsbOperation, testing::ValuesIn(kOperations),
                         [](const testing::TestParamInfo<Operation>& info) {
                             return std::string(info.param.name);
                         });

// A reply that comes as two reports: the first half answers the exchange, which fails for want
// of bytes (never with a value made of something else), and the second half is dropped as the
// rest of it, so the next exchange gets its own reply.
TEST_F(UsbInstance, ReplySplitAcrossTwoReportsFailsAndTheNextExchangeWorks) {
    ASSERT_NO_FATAL_FAILURE(start());
    instrument_->scriptSplitReply({0x02, 0x01, 0xA8}, {0xC0, 0x00, 0x00}, 8);
    instrument_->scriptReply({0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00});
    std::uint32_t ip = 0;
    if (qvconnector_ipReader(instance_.get(), &ip)) {
        EXPECT_EQ(ip, 0xC0A80102u);
    }
    std::uint32_t mask = 0;
    EXPECT_TRUE(qvconnector_maskReader(instance_.get(), &mask));
    EXPECT_EQ(mask, 0xFFFFFF00u);
    EXPECT_EQ(instrument_->reports(2).size(), 2u);
}

TEST_F(UsbInstance, SilentInstrumentFailsWithin100MsAndTheNextOperationWorks) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::uint32_t ip = 0xFFFFFFFF;
    const auto begin = Clock::now();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(qvconnector_ipReader(instance_.get(), &ip));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const double seconds = secondsSince(begin);
    EXPECT_GE(seconds, 0.09);
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(ip, 0u) << "a failed read stores what arrived: nothing";
    instrument_->scriptReply(Bytes{2, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    std::uint16_t id = 0;
    EXPECT_TRUE(qvconnector_boardIdReader(instance_.get(), &id));
    EXPECT_EQ(id, 210);
}

TEST_F(UsbInstance, CloseAndReopenUseTheInstrumentAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    instrument_->scriptReply(Bytes(6, 1));
    std::uint32_t mask = 0;
    EXPECT_TRUE(qvconnector_maskReader(instance_.get(), &mask));
    EXPECT_EQ(mask, 0x01010101u);
    EXPECT_TRUE(qvconnector_closeConnection(instance_.get()));
    EXPECT_TRUE(qvconnector_closeConnection(instance_.get())) << "nothing left to close";
    EXPECT_FALSE(qvconnector_maskReader(instance_.get(), &mask)) << "closed";
    ASSERT_TRUE(qvconnector_openConnection(instance_.get(), nullptr));
    instrument_->scriptReply(Bytes(6, 2));
    EXPECT_TRUE(qvconnector_maskReader(instance_.get(), &mask));
    EXPECT_EQ(mask, 0x02020202u);
    EXPECT_EQ(instrument_->reports(2).size(), 2u) << "no report while closed";
}

// Reports the instrument sends that nobody asked for (a repeat of its last answer, or noise)
// wait in the read pipe; the next exchange reads them out before its report goes out, and the
// reader returns its own reply's value, never the stray. One instrument per case.
struct StrayCase {
    const char* name;
    bool afterOpen;  // otherwise right after a good exchange
    std::vector<Bytes> strays;
    bool mayFail = false;  // otherwise the reader returns its value
};

void PrintTo(const StrayCase& c, std::ostream* out) { *out << c.name; }

const Bytes kMaskReply = {0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
const Bytes kIpReply = {0x02, 0x01, 0xA8, 0xC0, 0x00, 0x00};
const Bytes kNoise = report({0x5A, 0xA5, 0x3C, 0xC3});
const Bytes kShortNoise = {0xEE, 0xEE};

const StrayCase kStrayCases[] = {
    {"ARepeatRightAfterOpen", true, {kMaskReply}},
    {"NoiseRightAfterOpen", true, {kNoise}},
    {"SeveralRightAfterOpen", true, {kMaskReply, kNoise, kShortNoise}},
    {"ARepeatAfterAGoodExchange", false, {kMaskReply}},
    {"NoiseAfterAGoodExchange", false, {kShortNoise}},
    {"SeveralAfterAGoodExchange", false, {kNoise, kMaskReply, kShortNoise}},
    // More than the reads kept pending: the instrument hands the rest over one a read, so the
    // last may reach the host only after the next report went out. That exchange then fails
    // (two reports after the write, or one too long); it never returns a stray.
    {"MoreThanTheReadsPendingAfterAGoodExchange",
     false,
     {kNoise, kMaskReply, kShortNoise, kNoise, kMaskReply, kShortNoise, kNoise},
     true},
};

class UsbUnasked : public UsbInstance, public testing::WithParamInterface<StrayCase> {};

TEST_P(UsbUnasked, NeverTakenAsAnAnswer) {
    const StrayCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    if (!c.afterOpen) {
        instrument_->scriptReply(kMaskReply);
        std::uint32_t mask = 0;
        EXPECT_TRUE(qvconnector_maskReader(instance_.get(), &mask));
        EXPECT_EQ(mask, 0xFFFFFF00u);
    }
    for (const Bytes& stray : c.strays) instrument_->sendUnasked(stray);
    instrument_->scriptReply(kIpReply);
    std::uint32_t ip = 0;
    const bool ok = qvconnector_ipReader(instance_.get(), &ip);
    EXPECT_TRUE(ok || c.mayFail);
    if (ok) {
        EXPECT_EQ(ip, 0xC0A80102u) << "took a stray report as the answer";
    }
}

INSTANTIATE_TEST_SUITE_P(Strays, UsbUnasked, testing::ValuesIn(kStrayCases),
                         [](const testing::TestParamInfo<StrayCase>& info) {
                             return std::string(info.param.name);
                         });

using qvtest::ipReply;

// A report the instrument sent just before the exchange's write reached the host ahead of the
// write: it is never the answer, however close to the write it came.
TEST_F(UsbInstance, AReportJustBeforeTheWriteIsNeverTheAnswer) {
    ASSERT_NO_FATAL_FAILURE(start());
    instrument_->scriptReply(ipReply(1));
    std::uint32_t ip = 0;
    ASSERT_TRUE(qvconnector_ipReader(instance_.get(), &ip));
    for (std::uint32_t value = 2; value <= 11; ++value) {
        SCOPED_TRACE(value);
        instrument_->sendUnasked(value % 2 == 0 ? ipReply(0xEEEEEEEE) : kNoise);
        ASSERT_TRUE(instrument_->waitDelivered(1000));
        instrument_->scriptReply(ipReply(value));
        ip = 0;
        EXPECT_TRUE(qvconnector_ipReader(instance_.get(), &ip));
        EXPECT_EQ(ip, value);
    }
}

// A reply later than the exchange's time, then exchanges back to back, each answered in order
// behind it (as firmware answers), then one after a pause. Within the late-reply window (105,
// 300 ms) every later exchange gets its own answer. Beyond it (450, 600 ms) what the header
// names: a reply later than the window cannot be told from the answer to the next report, so an
// exchange may take the answer before its own; nothing else.
class UsbLateReply : public UsbInstance, public testing::WithParamInterface<int> {};

TEST_P(UsbLateReply, LaterExchangesAnswerTrulyOrFailExceptWhereTheHeaderSays) {
    const int delayMs = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    instrument_->scriptReply(ipReply(1));
    std::uint32_t ip = 0;
    ASSERT_TRUE(qvconnector_ipReader(instance_.get(), &ip));
    EXPECT_EQ(ip, 1u);
    testing::internal::CaptureStdout();
    instrument_->scriptReply(ipReply(10), delayMs);
    EXPECT_FALSE(qvconnector_ipReader(instance_.get(), &ip));
    const bool withinWindow = delayMs < 400;
    for (std::uint32_t value = 11; value <= 16; ++value) {
        SCOPED_TRACE(value);
        instrument_->scriptReply(ipReply(value));
        ip = 0;
        const bool ok = qvconnector_ipReader(instance_.get(), &ip);
        if (withinWindow) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(ip, value);
        } else if (ok) {
            EXPECT_TRUE(ip == value || ip == value - 1) << ip;
        }
    }
    Sleep(50);
    instrument_->scriptReply(ipReply(20));
    ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(instance_.get(), &ip));
    EXPECT_EQ(ip, 20u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "time-outs print nothing";
}

INSTANTIATE_TEST_SUITE_P(Delays, UsbLateReply, testing::Values(105, 300, 450, 600),
                         [](const testing::TestParamInfo<int>& info) {
                             return "After" + std::to_string(info.param) + "Ms";
                         });

// An answer still owed to an instance that is gone is not the answer of the next instance's
// first exchange: an open takes no history on trust.
TEST_F(UsbInstance, AnAnswerOwedToAnEarlierInstanceIsNotTheNextOnesAnswer) {
    ASSERT_NO_FATAL_FAILURE(start());
    instrument_->scriptReply(ipReply(1));
    std::uint32_t ip = 0;
    ASSERT_TRUE(qvconnector_ipReader(instance_.get(), &ip));
    instrument_->scriptReply(ipReply(10), 250);
    EXPECT_FALSE(qvconnector_ipReader(instance_.get(), &ip));
    EXPECT_TRUE(qvconnector_closeConnection(instance_.get()));
    instance_ = makeUsb(5, 0);
    ASSERT_TRUE(qvconnector_openConnection(instance_.get(), nullptr));
    instrument_->scriptReply(ipReply(2));
    ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(instance_.get(), &ip));
    EXPECT_EQ(ip, 2u);
}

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
