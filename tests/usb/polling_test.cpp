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
#include "usb_instance.h"

namespace {

using qvtest::Bytes;
using qvtest::EmulatedBus;
using qvtest::EmulatedInstrument;
using qvtest::Instance;
using qvtest::InstrumentSetup;
using qvtest::makeUsb;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Bytes ipReply(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24),
            0,
            0};
}

// 0: bulk endpoints; else interrupt IN and OUT endpoints polled every so many ms.
class Polling : public testing::TestWithParam<int> {
  protected:
    static InstrumentSetup setup() {
        InstrumentSetup s;
        s.pollIntervalMs = static_cast<std::uint8_t>(GetParam());
        return s;
    }
    int pollMs() const { return GetParam() > 0 ? GetParam() : 1; }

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

// A failed exchange's answer comes late: before the window ends (300, 380, 395 ms), or just past
// it (405 ms). The next calls get their own answers or fail, and soon one gets its own.
TEST_P(Polling, LateAnswersAreNeverTheNextAnswer) {
    ASSERT_TRUE(qvconnector_openConnection(usb_.get(), nullptr));
    callUntilAnswered();
    for (int lateMs : {300, 380, 395, 405}) {
        SCOPED_TRACE("answered " + std::to_string(lateMs) + " ms late");
        instrument_.scriptReply(ipReply(0xBAD), lateMs);
        std::uint32_t ip = 0;
        EXPECT_FALSE(qvconnector_ipReader(usb_.get(), &ip));
        call();
        call();
        callUntilAnswered();
    }
}

std::string pollName(const testing::TestParamInfo<int>& info) {
    return info.param == 0 ? std::string("Bulk") : "Interrupt" + std::to_string(info.param) + "ms";
}

INSTANTIATE_TEST_SUITE_P(Endpoints, Polling, testing::Values(0, 1, 8, 16, 32, 64), pollName);

}  // namespace
