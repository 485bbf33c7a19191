// The USB scenarios, written once and run on both OSes through the shipped library: each OS's
// suite attaches the instrument its own way (shared/usb_scenarios.h) and both script qvsim's USB
// instrument model alike. Operations and their reports, the values readers build, short, empty,
// late, split and unasked replies, and what an earlier instance left owed, on a bulk endpoint
// and on interrupt endpoints polled every 4 and 10 ms (one report a polling tick).
#include "shared/usb_scenarios.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvconnector.h"
#include "shared/usb_endpoint_kinds.h"
#include "support/owned_instance.h"
#include "support/usb_replies.h"

namespace {

using Bytes = qvtest::UsbTestInstrument::Bytes;
using Clock = std::chrono::steady_clock;
using qvtest::Instance;
using qvtest::ipReply;
using qvtest::makeUsb;

long long millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A report as the instrument receives it: the given leading bytes, zero up to `size`.
Bytes report(Bytes leading, std::size_t size = 64) {
    leading.resize(size, 0);
    return leading;
}

// The attached instrument and an instance open on it.
class UsbAttached : public testing::Test {
  protected:
    void attachAndOpen(std::uint8_t pollMs) {
        std::string failure;
        attached_ = qvtest::attachUsbInstrument(pollMs, &failure);
        ASSERT_NE(attached_, nullptr) << failure;
        usb_ = makeUsb();
        ASSERT_TRUE(qvconnector_openConnection(usb_.get(), nullptr));
    }
    qvtest::UsbTestInstrument& instrument() { return attached_->instrument(); }

    std::unique_ptr<qvtest::AttachedUsbInstrument> attached_;
    Instance usb_;  // destroyed first
};

// ---- Reports and replies -----------------------------------------------------------------------

class UsbReports : public UsbAttached {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(attachAndOpen(0)); }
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
        if (c.replySize > 0) instrument().scriptReply(Bytes(c.replySize, 0x11));
        testing::internal::CaptureStdout();
        const auto start = Clock::now();
        EXPECT_TRUE(c.run(usb_.get()));
        const long long elapsed = millisSince(start);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // A changer pauses after its write, reading nothing.
        if (c.replySize == 0) {
            EXPECT_GE(elapsed, 95);
        }
        const std::vector<Bytes> reports = instrument().reports(seen + 1);
        ASSERT_EQ(reports.size(), seen + 1);
        EXPECT_EQ(reports.back(), c.expected);
        seen = reports.size();
    }
}

TEST_F(UsbReports, ReadersBuildTheirValuesLittleEndian) {
    instrument().scriptReply({0x02, 0x01, 0xA8, 0xC0, 0xEE, 0xEE});
    uint32_t ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0xC0A80102u);

    instrument().scriptReply({0x00, 0xFF, 0xFF, 0xFF, 0, 0});
    uint32_t mask = 0;
    EXPECT_TRUE(qvconnector_maskReader(usb_.get(), &mask));
    EXPECT_EQ(mask, 0xFFFFFF00u);

    instrument().scriptReply({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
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
        instrument().scriptReply(reply);
        uint16_t id = 0;
        EXPECT_TRUE(qvconnector_boardIdReader(usb_.get(), &id));
        EXPECT_EQ(id, c.expected);
    }
}

TEST_F(UsbReports, FirmwareRevisionIsReplyByteOne) {
    instrument().scriptReply({7, 3});
    uint16_t revision = 0;
    EXPECT_TRUE(qvconnector_boardFwRev(usb_.get(), &revision));
    EXPECT_EQ(revision, 3);
}

TEST_F(UsbReports, RegisterQueryWritesTwentyBytesIntoTheCallersArea) {
    Bytes reply(20);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i + 1);
    instrument().scriptReply(reply);
    std::uint8_t area[24];
    std::memset(area, 0xAB, sizeof area);
    EXPECT_TRUE(qvconnector_accessRegister(usb_.get(), 0, 0, 4, reinterpret_cast<uint16_t*>(area)));
    EXPECT_EQ(Bytes(area, area + 20), reply);
    EXPECT_EQ(Bytes(area + 20, area + 24), Bytes(4, 0xAB));
}

// A reply shorter than asked for: the value readers need every byte they build from, the raw
// query and the boot loader take what came.
TEST_F(UsbReports, ShortAndEmptyReplies) {
    instrument().scriptReply({0x02, 0x01, 0xA8});
    uint32_t ip = 0;
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0x00A80102u);

    instrument().scriptReply({});
    ip = 1;
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0u);

    instrument().scriptReply({0x11, 0x22, 0x33, 0x44});
    uint64_t mac = 0;
    EXPECT_FALSE(qvconnector_MACAddrReader(usb_.get(), &mac));
    EXPECT_EQ(mac, 0x44332211u);

    // A reply too short for the identity leaves the caller's word as it was.
    instrument().scriptReply({5});
    uint16_t id = 77;
    EXPECT_FALSE(qvconnector_boardIdReader(usb_.get(), &id));
    EXPECT_EQ(id, 77);
    uint16_t revision = 77;
    instrument().scriptReply({5});
    EXPECT_FALSE(qvconnector_boardFwRev(usb_.get(), &revision));
    EXPECT_EQ(revision, 77);

    // A register access gets the whole 20-byte reply or fails: the rest of the area would hold
    // bytes of an earlier call.
    instrument().scriptReply({1, 2, 3, 4, 5});
    std::uint8_t area[20];
    std::memset(area, 0xAB, sizeof area);
    EXPECT_FALSE(
        qvconnector_accessRegister(usb_.get(), 0, 0, 1, reinterpret_cast<uint16_t*>(area)));

    instrument().scriptReply({});
    const uint8_t data[2] = {0, 0};
    EXPECT_TRUE(qvconnector_bootLoader(usb_.get(), 0, 0, 0, data));

    // Nothing was left over for a later exchange, and the pipes are still open.
    instrument().scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0xC0A80102u);
}

TEST_F(UsbReports, LateReplyIsNeverTakenByTheNextExchange) {
    // The first read gets no reply in time; the instrument's answer comes after the library
    // gave up on it, and must not be taken as the answer to the next report.
    uint32_t ip = 0;
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    instrument().sendUnasked({0x09, 0x09, 0x09, 0x09, 0, 0});
    instrument().scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
    ip = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0xC0A80102u) << "took the late reply";
    EXPECT_LT(millisSince(start), 1000) << "the stray reply is drained within its window";

    // In step again: the next exchange costs no drain.
    instrument().scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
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
            instrument().scriptReply(before.reply);
            std::uint64_t value = 0;
            ASSERT_TRUE(before.read(usb_.get(), &value));
            if (c.afterOpen) {
                ASSERT_TRUE(qvconnector_closeConnection(usb_.get()));
                ASSERT_TRUE(qvconnector_openConnection(usb_.get(), nullptr));
            }
            for (const Bytes& stray : c.strays) {
                instrument().sendUnasked(stray.empty() ? before.reply : stray);
            }
            instrument().scriptReply(readers[r].reply);
            value = 0;
            EXPECT_TRUE(readers[r].read(usb_.get(), &value));
            EXPECT_EQ(value, readers[r].value) << "took a stray report as the answer";
        }
    }
}

// A write the instrument never takes ends by the exchange's deadline (and the collection of its
// cancel), for readers and changers alike, and prints nothing; once the instrument takes writes
// again, so does the instance.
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

    instrument().scriptReply({0x02, 0x01, 0xA8, 0xC0, 0, 0});
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 0xC0A80102u);
}

// Closing twice is fine, a closed instance sends nothing, and opened again it uses the
// instrument as before.
TEST_F(UsbReports, CloseAndReopenUseTheInstrumentAgain) {
    instrument().scriptReply(Bytes(6, 1));
    std::uint32_t mask = 0;
    EXPECT_TRUE(qvconnector_maskReader(usb_.get(), &mask));
    EXPECT_EQ(mask, 0x01010101u);
    EXPECT_TRUE(qvconnector_closeConnection(usb_.get()));
    EXPECT_TRUE(qvconnector_closeConnection(usb_.get())) << "nothing left to close";
    EXPECT_FALSE(qvconnector_maskReader(usb_.get(), &mask)) << "closed";
    ASSERT_TRUE(qvconnector_openConnection(usb_.get(), nullptr));
    instrument().scriptReply(Bytes(6, 2));
    EXPECT_TRUE(qvconnector_maskReader(usb_.get(), &mask));
    EXPECT_EQ(mask, 0x02020202u);
    EXPECT_EQ(instrument().reports(2).size(), 2u) << "no report while closed";
}

// ---- Reads kept pending ------------------------------------------------------------------------

using qvtest::EndpointKind;
using qvtest::endpointName;
using qvtest::kEndpointKinds;

// An open instance on one instrument with the given endpoint, past the window after its open.
class PendingReads : public UsbAttached, public testing::WithParamInterface<EndpointKind> {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(attachAndOpen(GetParam().pollMs));
        instrument().scriptReply(ipReply(1));
        EXPECT_EQ(read(), 1u);  // the first exchange waits out the window after the open
    }

    // The ip read's value, or 0 when the reader failed.
    std::uint32_t read() {
        std::uint32_t ip = 0;
        return qvconnector_ipReader(usb_.get(), &ip) ? ip : 0;
    }

    // Long enough for a polled endpoint to hand over a few reports while the host is idle.
    int idleMs() const { return 5 * GetParam().pollMs + 20; }
};

// Reports sent unasked while the host is idle reach it through the pending reads and are dropped
// by the next exchange: each reader gets its own answer, never the stray.
TEST_P(PendingReads, UnaskedReportsQueuedWhileIdleAreNeverAnAnswer) {
    const Bytes repeat = ipReply(1);  // the last answer again
    const Bytes noise = {0x5A, 0xA5, 0x3C, 0xC3, 0x0F, 0xF0};
    const struct {
        const char* what;
        std::vector<Bytes> strays;
    } cases[] = {
        {"a repeat of the last answer", {repeat}},
        {"noise", {noise}},
        {"several", {repeat, noise, {0xEE}, repeat}},
    };
    std::uint32_t value = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Bytes& stray : c.strays) instrument().sendUnasked(stray);
        sleepMs(idleMs());
        instrument().scriptReply(ipReply(++value));
        EXPECT_EQ(read(), value);
        // Unasked reports are dropped without a wait: the link stayed in step.
        instrument().scriptReply(ipReply(++value));
        const auto start = Clock::now();
        EXPECT_EQ(read(), value);
        EXPECT_LT(millisSince(start), 100);
    }
}

// A burst of unasked reports, more than the reads kept pending, queued while the host is idle:
// on a polled endpoint the ones beyond the pending reads come a polling tick apart after the host
// took the first ones, so the exchange drops everything for the window before it writes.
TEST_P(PendingReads, ABurstOfUnaskedReportsIsDroppedWhole) {
    for (int i = 0; i < 24; ++i) instrument().sendUnasked(ipReply(0xBAD0 + i));
    sleepMs(idleMs());
    instrument().scriptReply(ipReply(150));
    const auto start = Clock::now();
    EXPECT_EQ(read(), 150u);
    EXPECT_LT(millisSince(start), 400 + 100 + 300) << "the window's bound, with slack";
    instrument().scriptReply(ipReply(151));
    EXPECT_EQ(read(), 151u);
}

// The second half of a reply sent in two reports: the reader of the first half fails (it is
// shorter than the value) and the exchange after it waits for the rest and drops it.
TEST_P(PendingReads, TheSecondHalfOfASplitReplyIsNotTheNextAnswer) {
    for (int gapMs : {1, 7}) {
        SCOPED_TRACE(gapMs);
        instrument().scriptSplitReply({0x02, 0x01, 0xA8}, {0xC0, 0, 0}, gapMs);
        EXPECT_EQ(read(), 0u);
        instrument().scriptReply(ipReply(300));
        EXPECT_EQ(read(), 300u);
        instrument().scriptReply(ipReply(301));
        EXPECT_EQ(read(), 301u);
    }
}

// The answer owed to an exchange that gave up, when it comes late and split in two: the next
// exchange waits for both parts and drops them before it writes, so the second part (here long
// enough to pass for a reply) is never taken as its answer.
TEST_P(PendingReads, ALateAnswerSplitInTwoIsDroppedWhole) {
    instrument().scriptReply({0x02, 0x01, 0xA8}, 150);
    const auto start = Clock::now();
    EXPECT_EQ(read(), 0u);  // no reply within the exchange's time
    std::thread rest([this, start] {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(170));
        instrument().sendUnasked(ipReply(0xBAD));
    });
    instrument().scriptReply(ipReply(500), 40);
    EXPECT_EQ(read(), 500u) << "took the rest of the answer owed to the exchange before";
    rest.join();
    instrument().scriptReply(ipReply(501));
    EXPECT_EQ(read(), 501u);
}

// An instance destroyed while its failed exchange's answer is still owed: a new instance opened
// before that answer comes drops it, since an open takes no history on trust.
TEST_P(PendingReads, ANewInstanceDropsWhatAnEarlierOneWasOwed) {
    instrument().scriptReply(ipReply(0xBAD), 250);
    EXPECT_EQ(read(), 0u);  // no reply within the exchange's time
    ASSERT_TRUE(qvconnector_closeConnection(usb_.get()));
    usb_.reset();

    Instance next = makeUsb();
    ASSERT_TRUE(qvconnector_openConnection(next.get(), nullptr));
    instrument().scriptReply(ipReply(400));
    const auto start = Clock::now();
    std::uint32_t ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(next.get(), &ip));
    EXPECT_EQ(ip, 400u) << "took the answer owed to the destroyed instance";
    EXPECT_LT(millisSince(start), 400 + 100 + 300) << "the first exchange's bound, with slack";
}

INSTANTIATE_TEST_SUITE_P(Endpoints, PendingReads, testing::ValuesIn(kEndpointKinds), endpointName);

// ---- Late replies ------------------------------------------------------------------------------

struct LateCase {
    EndpointKind endpoint;
    int delayMs;  // after the failed exchange's report
};

void PrintTo(const LateCase& late, std::ostream* out) {
    *out << late.endpoint.name << " " << late.delayMs << " ms";
}

std::string lateName(const testing::TestParamInfo<LateCase>& info) {
    return std::string(info.param.endpoint.name) + "After" + std::to_string(info.param.delayMs) +
           "ms";
}

class LateReplies : public UsbAttached, public testing::WithParamInterface<LateCase> {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(attachAndOpen(GetParam().endpoint.pollMs)); }
};

// A reply later than the exchange's time, then exchanges back to back, each answered in order
// behind it (as the firmware answers), then one after a pause. The earliest is 50 ms past the
// exchange's 100 ms, so that a loaded machine's late write cannot bring it within the exchange's
// own wait. Within the window (150, 300 ms) every later exchange gets its own answer. Beyond it
// (450, 600 ms) exactly what the header names: on the bulk endpoint the answer behind the late
// reply comes with it, and the exchange that takes the late one fails; on a polled endpoint they
// come a tick apart, and exchanges that follow each other within a tick can each take the answer
// before theirs, until a pause.
TEST_P(LateReplies, LaterExchangesAnswerTrulyOrFailExceptWhereTheHeaderSays) {
    const LateCase c = GetParam();
    instrument().scriptReply(ipReply(1));
    std::uint32_t ip = 0;
    ASSERT_TRUE(qvconnector_ipReader(usb_.get(), &ip));

    instrument().scriptReply(ipReply(10), c.delayMs);
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    const bool withinWindow = c.delayMs < 400;
    const bool polled = c.endpoint.pollMs > 0;
    for (std::uint32_t value = 11; value <= 16; ++value) {
        instrument().scriptReply(ipReply(value));
        ip = 0;
        const bool ok = qvconnector_ipReader(usb_.get(), &ip);
        SCOPED_TRACE(value);
        if (withinWindow) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(ip, value);
        } else if (ok && !polled) {
            EXPECT_EQ(ip, value);
        } else if (ok) {
            EXPECT_TRUE(ip == value || ip == value - 1) << ip;
        }
    }
    sleepMs(3 * c.endpoint.pollMs + 30);
    instrument().scriptReply(ipReply(20));
    ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 20u);
}

std::vector<LateCase> lateCases() {
    std::vector<LateCase> cases;
    for (const EndpointKind& endpoint : kEndpointKinds) {
        for (int delay : {150, 300, 450, 600}) cases.push_back({endpoint, delay});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Delays, LateReplies, testing::ValuesIn(lateCases()), lateName);

}  // namespace
