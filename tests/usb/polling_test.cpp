// Unasked reports and late answers on endpoints the host controller polls, as a host program
// meets them: bursts queued in the device before a call, the call made one to three polls
// later, and answers that come late after a failed exchange, on a bulk endpoint and on
// interrupt endpoints (IN and OUT) polled every 1 to 64 ms. A call gives its own answer or fails;
// it never succeeds on a stray. One bus per process: each endpoint is its own test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "emulated_instrument.h"
#include "qvconnector.h"
#include "support/usb_replies.h"
#include "usb_instance.h"

namespace {

using qvtest::Bytes;
using qvtest::EmulatedBus;
using qvtest::EmulatedInstrument;
using qvtest::Instance;
using qvtest::InstrumentSetup;
using qvtest::makeUsb;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using qvtest::ipReply;

// Bulk endpoints (0 ms), or an interrupt IN endpoint polled every so many ms, with an interrupt
// OUT endpoint of the same interval or a bulk one.
struct Endpoints {
    int pollMs;
    bool interruptOut;
};

class Polling : public testing::TestWithParam<Endpoints> {
  protected:
    static InstrumentSetup setup() {
        InstrumentSetup s;
        s.pollIntervalMs = static_cast<std::uint8_t>(GetParam().pollMs);
        s.interruptOut = GetParam().interruptOut;
        return s;
    }
    int pollMs() const { return GetParam().pollMs > 0 ? GetParam().pollMs : 1; }

    // One ip read, answered with a fresh value once its report goes out. True when it gave
    // that value; a stray taken as the answer fails the test.
    bool call() {
        if (!scripted_) {
            instrument_.scriptReply(ipReply(++value_));
            scripted_ = true;
        }
        const std::size_t before = instrument_.reports().size();
        std::uint32_t ip = 0;
        const bool ok = qvconnector_ipReader(usb_.get(), &ip);
        // A read-out that failed wrote no report, and the scripted answer waits for the next.
        if (instrument_.reports().size() != before) scripted_ = false;
        if (ok) {
            EXPECT_EQ(ip, value_) << "a stray taken as the answer";
        }
        return ok && ip == value_;
    }

    // Calls until one gives its own answer; several may fail while the device still empties its
    // queue, one report a poll.
    void callUntilAnswered() {
        for (int attempt = 0; attempt < 12; ++attempt) {
            if (call()) return;
        }
        ADD_FAILURE() << "no call answered";
    }

    EmulatedBus bus_;
    EmulatedInstrument& instrument_ = bus_.add(setup());
    Instance usb_ = makeUsb();
    std::uint32_t value_ = 100;
    bool scripted_ = false;  // a reply is scripted for the next report
};

TEST_P(Polling, BurstsOfUnaskedReportsAreNeverAnAnswer) {
    ASSERT_TRUE(qvconnector_openConnection(usb_.get(), nullptr));
    callUntilAnswered();
    int delayPolls = 1;
    for (int burst : {1, 3, 5, 16, 17, 40}) {
        for (int i = 0; i < 2; ++i, delayPolls = delayPolls % 3 + 1) {
            SCOPED_TRACE("burst of " + std::to_string(burst) + ", the call " +
                         std::to_string(delayPolls) + " polls later");
            for (int n = 0; n < burst; ++n) instrument_.sendUnasked(ipReply(0xBAD000 + n));
            sleepMs(delayPolls * pollMs());
            callUntilAnswered();
        }
    }
}

// A burst whose first report fails its read (longer than a packet): the call fails on it, and
// the next calls still drop the rest of the burst the device holds, one a poll.
TEST_P(Polling, AReadThatFailsInABurstLeavesNoStrayBehind) {
    ASSERT_TRUE(qvconnector_openConnection(usb_.get(), nullptr));
    callUntilAnswered();
    for (int delayPolls = 1; delayPolls <= 3; ++delayPolls) {
        SCOPED_TRACE("the call " + std::to_string(delayPolls) + " polls later");
        instrument_.sendUnasked(Bytes(70, 0x42));
        for (int n = 0; n < 8; ++n) instrument_.sendUnasked(ipReply(0xBAD000 + n));
        sleepMs(delayPolls * pollMs());
        callUntilAnswered();
    }
}

// A failed exchange's answer comes late: before the window ends (300, 380, 395 ms), when the next
// call gets its own answer, or just past it (405 ms), when the next calls get their own answers
// or fail, and soon one gets its own.
TEST_P(Polling, LateAnswersAreNeverTheNextAnswer) {
    ASSERT_TRUE(qvconnector_openConnection(usb_.get(), nullptr));
    callUntilAnswered();
    for (int lateMs : {300, 380, 395, 405}) {
        SCOPED_TRACE("answered " + std::to_string(lateMs) + " ms late");
        instrument_.scriptReply(ipReply(0xBAD), lateMs);
        std::uint32_t ip = 0;
        EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
        // Within the window (which runs a polling interval past 400 ms, as the answer reaches
        // the host at the next poll) the next call drops it and gets its own.
        if (lateMs < 400) {
            EXPECT_TRUE(call()) << "the late answer was not waited out";
        } else {
            call();
        }
        call();
        callUntilAnswered();
    }
}

void PrintTo(const Endpoints& e, std::ostream* out) { *out << e.pollMs << " ms"; }

std::string pollName(const testing::TestParamInfo<Endpoints>& info) {
    if (info.param.pollMs == 0) return "Bulk";
    return (info.param.interruptOut ? "InterruptInOut" : "InterruptIn") +
           std::to_string(info.param.pollMs) + "ms";
}

INSTANTIATE_TEST_SUITE_P(Endpoints, Polling,
                         testing::Values(Endpoints{0, false}, Endpoints{1, true},
                                         Endpoints{8, true}, Endpoints{16, true},
                                         Endpoints{32, true}, Endpoints{64, true},
                                         Endpoints{8, false}, Endpoints{64, false}),
                         pollName);

}  // namespace
