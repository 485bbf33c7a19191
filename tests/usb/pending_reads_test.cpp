// Reads kept pending from open until close, on a bulk endpoint and on interrupt endpoints the
// host controller polls every 4 and 10 ms: the bounds of close (the driver's cancels honoured or
// held) and removal with reads pending, the device's descriptors after them, and the printed
// error's standard output. One bus per process: each endpoint is its own test. (The unasked,
// late and split replies on the same endpoints are shared scenarios: tests/shared.)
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
#include "shared/usb_endpoint_kinds.h"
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

using qvtest::ipReply;

using qvtest::EndpointKind;
using qvtest::endpointName;
using qvtest::kEndpointKinds;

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

    EmulatedBus bus_;
    EmulatedInstrument& instrument_ = bus_.add(setup());
    Instance usb_ = makeUsb();
};

// A report that reaches the host before the write completed is never the write's answer (only
// the umockdev carrier can send one that crosses the host's report: the Windows tests' pipe
// takes the report only as the write completes). On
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

INSTANTIATE_TEST_SUITE_P(Endpoints, PendingReads, testing::ValuesIn(kEndpointKinds), endpointName);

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
