// Reads kept pending from open until close, on a bulk endpoint and on interrupt endpoints the
// host controller polls every 4 and 10 ms (one report a polling tick): reports the instrument
// sends unasked, late and split replies (a late one split too), what an earlier instance left
// owed, and the bounds of close and removal with reads pending. One bus per process: each
// endpoint is its own test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_count.h"
#include "emulated_instrument.h"
#include "qvconnector.h"
#include "stdout_pipe.h"
#include "support/usb_replies.h"
#include "usb_instance.h"

namespace {

using qvtest::Bytes;
using qvtest::EmulatedBus;
using qvtest::EmulatedInstrument;
using qvtest::InstrumentSetup;
using Clock = std::chrono::steady_clock;

using qvtest::Instance;
using qvtest::makeUsb;

long long millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using qvtest::ipReply;

// An endpoint of the instrument: bulk (0 ms), or interrupt polled every so many ms.
struct EndpointKind {
    const char* name;
    std::uint8_t pollMs;
};
const EndpointKind kEndpoints[] = {{"Bulk", 0}, {"Interrupt4ms", 4}, {"Interrupt10ms", 10}};

void PrintTo(const EndpointKind& endpoint, std::ostream* out) { *out << endpoint.name; }

std::string endpointName(const testing::TestParamInfo<EndpointKind>& info) {
    return info.param.name;
}

// An open instance on one instrument with the given endpoint, past the window after its open.
class PendingReads : public testing::TestWithParam<EndpointKind> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(qvconnector_openConnection(usb_.get(), nullptr));
        instrument_.scriptReply(ipReply(1));
        EXPECT_EQ(read(), 1u);  // the first exchange waits out the window after the open
    }

    static InstrumentSetup setup() {
        InstrumentSetup s;
        s.productId = 0x0A05;
        s.pollIntervalMs = GetParam().pollMs;
        return s;
    }

    // The ip read's value, or 0 when the reader failed.
    std::uint32_t read() {
        std::uint32_t ip = 0;
        return qvconnector_ipReader(usb_.get(), &ip) ? ip : 0;
    }

    // Long enough for a polled endpoint to hand over a few reports while the host is idle.
    int idleMs() const { return 5 * GetParam().pollMs + 20; }

    EmulatedBus bus_;
    EmulatedInstrument& instrument_ = bus_.add(setup());
    Instance usb_ = makeUsb();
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
        for (const Bytes& stray : c.strays) instrument_.sendUnasked(stray);
        sleepMs(idleMs());
        instrument_.scriptReply(ipReply(++value));
        EXPECT_EQ(read(), value);
        // Unasked reports are dropped without a wait: the link stayed in step.
        instrument_.scriptReply(ipReply(++value));
        const auto start = Clock::now();
        EXPECT_EQ(read(), value);
        EXPECT_LT(millisSince(start), 100);
    }
}

// A burst of unasked reports, more than the reads kept pending, queued while the host is idle:
// on a polled endpoint the ones beyond the pending reads come a polling tick apart after the host
// took the first ones, so the exchange drops everything for the window before it writes.
TEST_P(PendingReads, ABurstOfUnaskedReportsIsDroppedWhole) {
    for (int i = 0; i < 24; ++i) instrument_.sendUnasked(ipReply(0xBAD0 + i));
    sleepMs(idleMs());
    instrument_.scriptReply(ipReply(150));
    const auto start = Clock::now();
    EXPECT_EQ(read(), 150u);
    EXPECT_LT(millisSince(start), 400 + 100 + 300) << "the window's bound, with slack";
    instrument_.scriptReply(ipReply(151));
    EXPECT_EQ(read(), 151u);
}

// A report that reaches the host before the write completed is never the write's answer. On
// the bulk endpoint that holds for a report queued just before the report arrives; on a polled
// one, for a report queued at least a polling interval before it.
TEST_P(PendingReads, AReportQueuedJustBeforeTheWriteIsNotItsAnswer) {
    const int leadMs = GetParam().pollMs + 1;
    for (std::uint32_t value = 200; value < 205; ++value) {
        instrument_.sendUnaskedBeforeNextWrite(ipReply(0xBAD), leadMs);
        instrument_.scriptReply(ipReply(value));
        EXPECT_EQ(read(), value);
    }
}

// The second half of a reply sent in two reports: the reader of the first half fails (it is
// shorter than the value) and the exchange after it waits for the rest and drops it.
TEST_P(PendingReads, TheSecondHalfOfASplitReplyIsNotTheNextAnswer) {
    for (int gapMs : {1, 7}) {
        SCOPED_TRACE(gapMs);
        instrument_.scriptSplitReply({0x02, 0x01, 0xA8}, {0xC0, 0, 0}, gapMs);
        EXPECT_EQ(read(), 0u);
        instrument_.scriptReply(ipReply(300));
        EXPECT_EQ(read(), 300u);
        instrument_.scriptReply(ipReply(301));
        EXPECT_EQ(read(), 301u);
    }
}

// The answer owed to an exchange that gave up, when it comes late and split in two: the next
// exchange waits for both parts and drops them before it writes, so the second part (here long
// enough to pass for a reply) is never taken as its answer.
TEST_P(PendingReads, ALateAnswerSplitInTwoIsDroppedWhole) {
    instrument_.scriptReply({0x02, 0x01, 0xA8}, 150);
    const auto start = Clock::now();
    EXPECT_EQ(read(), 0u);  // no reply within the exchange's time
    std::thread rest([this, start] {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(170));
        instrument_.sendUnasked(ipReply(0xBAD));
    });
    instrument_.scriptReply(ipReply(500), 40);
    EXPECT_EQ(read(), 500u) << "took the rest of the answer owed to the exchange before";
    rest.join();
    instrument_.scriptReply(ipReply(501));
    EXPECT_EQ(read(), 501u);
}

// An instance destroyed while its failed exchange's answer is still owed: a new instance opened
// before that answer comes drops it, since an open takes no history on trust.
TEST_P(PendingReads, ANewInstanceDropsWhatAnEarlierOneWasOwed) {
    instrument_.scriptReply(ipReply(0xBAD), 250);
    EXPECT_EQ(read(), 0u);  // no reply within the exchange's time
    ASSERT_TRUE(qvconnector_closeConnection(usb_.get()));
    usb_.reset();

    Instance next = makeUsb();
    ASSERT_TRUE(qvconnector_openConnection(next.get(), nullptr));
    instrument_.scriptReply(ipReply(400));
    const auto start = Clock::now();
    std::uint32_t ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(next.get(), &ip));
    EXPECT_EQ(ip, 400u) << "took the answer owed to the destroyed instance";
    EXPECT_LT(millisSince(start), 400 + 100 + 300) << "the first exchange's bound, with slack";
}

// Close with reads pending: every read is cancelled and collected within the bound, the device's
// files are closed and its interface released; also when the driver is slow to hand the cancels
// back.
TEST_P(PendingReads, CloseEndsThePendingReadsWithinItsBound) {
    ASSERT_TRUE(qvconnector_closeConnection(usb_.get()));
    const int closed = qvtest::settledDescriptorCount();
    for (bool cancelsHeld : {false, true}) {
        SCOPED_TRACE(cancelsHeld ? "cancels held" : "cancels honoured");
        ASSERT_TRUE(qvconnector_openConnection(usb_.get(), nullptr));
        ASSERT_GT(instrument_.pendingReads(), 0u);
        instrument_.holdCancels(cancelsHeld);
        const auto start = Clock::now();
        EXPECT_TRUE(qvconnector_closeConnection(usb_.get()));
        EXPECT_LT(millisSince(start), 100 + 200) << "the cancels' collection, with slack";
        instrument_.holdCancels(false);
        EXPECT_EQ(instrument_.pendingReads(), 0u);
        EXPECT_EQ(qvtest::settledDescriptorCount(), closed);
        EXPECT_EQ(instrument_.claims(), instrument_.releases());
    }
}

// Removal with reads pending: the next exchange fails at once with the lost device's code and
// closes both pipes, whose files are then closed; later operations make no transfer.
TEST_P(PendingReads, RemovalWithReadsPendingClosesEverything) {
    ASSERT_GT(instrument_.pendingReads(), 0u);
    const int open = qvtest::settledDescriptorCount();
    testing::internal::CaptureStdout();
    instrument_.unplug();
    const auto start = Clock::now();
    EXPECT_EQ(read(), 0u);
    EXPECT_LT(millisSince(start), 100);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: -4");  // LIBUSB_ERROR_NO_DEVICE
    const std::size_t transfers = instrument_.transfersSeen();
    EXPECT_EQ(read(), 0u);
    EXPECT_EQ(instrument_.transfersSeen(), transfers);
    // The device file and the instance's own libusb context are gone.
    EXPECT_LT(qvtest::settledDescriptorCount(), open);
    EXPECT_TRUE(qvconnector_closeConnection(usb_.get()));
}

INSTANTIATE_TEST_SUITE_P(Endpoints, PendingReads, testing::ValuesIn(kEndpoints), endpointName);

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

class LateReplies : public testing::TestWithParam<LateCase> {
  protected:
    static InstrumentSetup setup() {
        InstrumentSetup s;
        s.productId = 0x0A05;
        s.pollIntervalMs = GetParam().endpoint.pollMs;
        return s;
    }
    EmulatedBus bus_;
    EmulatedInstrument& instrument_ = bus_.add(setup());
    Instance usb_ = makeUsb();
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
    ASSERT_TRUE(qvconnector_openConnection(usb_.get(), nullptr));
    instrument_.scriptReply(ipReply(1));
    std::uint32_t ip = 0;
    ASSERT_TRUE(qvconnector_ipReader(usb_.get(), &ip));

    instrument_.scriptReply(ipReply(10), c.delayMs);
    EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
    const bool withinWindow = c.delayMs < 400;
    const bool polled = c.endpoint.pollMs > 0;
    for (std::uint32_t value = 11; value <= 16; ++value) {
        instrument_.scriptReply(ipReply(value));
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
    instrument_.scriptReply(ipReply(20));
    ip = 0;
    EXPECT_TRUE(qvconnector_ipReader(usb_.get(), &ip));
    EXPECT_EQ(ip, 20u);
}

std::vector<LateCase> lateCases() {
    std::vector<LateCase> cases;
    for (const EndpointKind& endpoint : kEndpoints) {
        for (int delay : {150, 300, 450, 600}) cases.push_back({endpoint, delay});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Delays, LateReplies, testing::ValuesIn(lateCases()), lateName);

// ---- Standard output ---------------------------------------------------------------------------

// A transfer that fails prints "Error: N"; with standard output a full pipe, or a pipe whose
// reader is gone, the print is dropped: the reader returns within its bound and the process
// lives on (no SIGPIPE). The next exchange works.
TEST(UsbPrintedError, AFullOrClosedStandardOutputNeitherHoldsUpNorEndsTheHost) {
    EmulatedBus bus;
    InstrumentSetup setup;
    setup.productId = 0x0A05;
    EmulatedInstrument& instrument = bus.add(setup);
    Instance usb = makeUsb();
    ASSERT_TRUE(qvconnector_openConnection(usb.get(), nullptr));
    std::uint32_t ip = 0;
    for (bool closed : {false, true}) {
        instrument.scriptReply(Bytes(70, 0x42));  // larger than a packet: the read fails
        bool ok = true;
        long long elapsed = 0;
        {
            qvtest::StdoutPipe output;
            if (closed) {
                output.closeReader();
            } else {
                output.fill();
            }
            const auto start = Clock::now();
            ok = qvconnector_ipReader(usb.get(), &ip);
            elapsed = millisSince(start);
        }
        SCOPED_TRACE(closed ? "reader gone" : "pipe full");
        EXPECT_FALSE(ok);
        EXPECT_LT(elapsed, 400 + 100 + 300) << "held up by standard output";
        instrument.scriptReply(ipReply(7));
        EXPECT_TRUE(qvconnector_ipReader(usb.get(), &ip));
        EXPECT_EQ(ip, 7u);
    }
}

}  // namespace
