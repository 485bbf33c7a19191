// The report queue's table of cases (tests/shared/report_queue_cases.h) through the libusb
// backend on the emulated bus: the platform's pipes opened as the transport opens them, their
// completions handed to the queue, taken with the transport's own read and write.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "emulated_instrument.h"
#include "platform/usb_driver.h"
#include "shared/report_queue_cases.h"
#include "usb/pipe_io.h"
#include "usb/report_queue.h"
#include "usb/usb_report.h"

namespace {

using qv::Deadline;
using qv::platform::PipeAccess;
using qv::platform::TransferResult;
using qv::platform::TransferStatus;
using qvtest::QueueCase;

// Each case runs on a fresh bus with one instrument in its default setup. bus_ must stay declared
// before instrument_, whose initialiser adds to the bus and binds to the result.
class LibusbQueue : public testing::TestWithParam<QueueCase> {
  protected:
    qvtest::EmulatedBus bus_;
    qvtest::EmulatedInstrument& instrument_ = bus_.add(qvtest::InstrumentSetup{});
};

// The unasked reports go out first, then a request whose report sets off the scripted answer.
// After a pause the queue is emptied one take at a time and each tag and mark is compared with the
// case.
TEST_P(LibusbQueue, TakesInOrderWithTheirMarks) {
    const QueueCase& c = GetParam();
    qv::platform::UsbInterfaceSet interfaces;
    qv::ReportQueue queue;
    const auto write = interfaces.openPipe(0, "", PipeAccess::Write, nullptr, nullptr);
    // Only the read pipe is given the queue. The queue is a local declared before the pipes, so it
    // is still alive when they are closed below.
    const auto read = interfaces.openPipe(0, "", PipeAccess::Read, &queue, nullptr);
    ASSERT_NE(write, qv::platform::kInvalidPipe);
    ASSERT_NE(read, qv::platform::kInvalidPipe);
    for (const std::uint8_t tag : c.before) instrument_.sendUnasked({tag});
    if (c.answered && c.behind.empty()) instrument_.scriptReply({qvtest::kQueueAnswer});
    if (c.answered && !c.behind.empty()) {
        // The answer and the report behind it are scripted together for the same request; only
        // behind[0] is sent.
        instrument_.scriptSplitReply({qvtest::kQueueAnswer}, {c.behind[0]}, 0);
    }
    const qv::UsbReport request = qv::networkReadReport(qv::NetworkSelector::Ip);
    // Marked before the write, since a fast answer could otherwise complete first and count as
    // older than its own request.
    queue.writeStarting();
    ASSERT_EQ(qv::overlappedWrite(write, request.bytes, request.length, Deadline(100), 0).status,
              TransferStatus::Ok);
    // Everything arrives before the first take.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (const qvtest::QueueTake& expected : c.takes) {
        SCOPED_TRACE("report " + std::to_string(expected.tag));
        // Cleared for each take, so a tag left by the previous one cannot pass for this one.
        std::uint8_t buffer[64] = {};
        const TransferResult taken = qv::overlappedRead(queue, read, buffer, 64, Deadline(100), 0);
        ASSERT_EQ(taken.status, TransferStatus::Ok);
        EXPECT_EQ(buffer[0], expected.tag);
        EXPECT_EQ(taken.completedBeforeWrite, expected.beforeWrite);
        // For a report from before the write, the mark for a further completed report is not
        // compared.
        if (!expected.beforeWrite) {
            EXPECT_EQ(taken.anotherCompleted, expected.another);
        }
        EXPECT_FALSE(taken.overflowed);
    }
    // With no time to wait, this take must find nothing; a report beyond the listed takes would
    // come back as Ok.
    std::uint8_t buffer[64];
    EXPECT_EQ(qv::overlappedRead(queue, read, buffer, 64, Deadline(0), 0).status,
              TransferStatus::Timeout);
    EXPECT_TRUE(qv::platform::closePipe(write));
    EXPECT_TRUE(qv::platform::closePipe(read));
}

// The case name becomes part of the test name, so gtest needs it unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, LibusbQueue, testing::ValuesIn(qvtest::queueCases()),
                         [](const testing::TestParamInfo<QueueCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
