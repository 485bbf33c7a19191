// The report queue's table of cases (tests/shared/report_queue_cases.h) through each platform's
// backend (shared/usb_queue_pipes.h): the platform's pipes opened as the transport opens them,
// their completions handed to the queue, taken with the transport's own read and write.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "shared/report_queue_cases.h"
#include "shared/usb_queue_pipes.h"
#include "usb/pipe_io.h"
#include "usb/usb_report.h"

namespace {

using qv::Deadline;
using qv::platform::TransferResult;
using qv::platform::TransferStatus;
using qvtest::QueueCase;

class ReportQueueCases : public testing::TestWithParam<QueueCase> {};

// Each case runs on pipes and a queue of its own. A wrong status stops it at once through ASSERT,
// while a wrong tag or mark is recorded and the remaining takes still run.
TEST_P(ReportQueueCases, TakesInOrderWithTheirMarks) {
    const QueueCase& c = GetParam();
    std::string failure;
    const std::unique_ptr<qvtest::AttachedUsbPipes> pipes = qvtest::attachUsbPipes(&failure);
    ASSERT_NE(pipes, nullptr) << failure;
    qvtest::UsbTestInstrument& instrument = pipes->instrument();
    qv::ReportQueue& queue = pipes->queue();
    for (const std::uint8_t tag : c.before) instrument.sendUnasked({tag});
    if (c.answered && c.behind.empty()) instrument.scriptReply({qvtest::kQueueAnswer});
    // Only the first report of `behind` is sent, with a gap of 0, so a table row can list at most
    // one there.
    if (c.answered && !c.behind.empty()) {
        instrument.scriptSplitReply({qvtest::kQueueAnswer}, {c.behind[0]}, 0);
    }
    const qv::UsbReport request = qv::networkReadReport(qv::NetworkSelector::Ip);
    // Must come after the strays are sent and before the write, since this call divides the takes:
    // in BeforeAndBehind 0x51 is expected marked as before the write, 0xA1 and 0x61 as after it.
    queue.writeStarting();
    ASSERT_EQ(
        qv::overlappedWrite(pipes->writePipe(), request.bytes, request.length, Deadline(100), 0)
            .status,
        TransferStatus::Ok);
    // Everything arrives before the first take.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    for (const qvtest::QueueTake& expected : c.takes) {
        // The tag prints in decimal, so 0x51 shows as "report 81".
        SCOPED_TRACE("report " + std::to_string(expected.tag));
        // Zeroed anew for each take, so a tag left by the previous one cannot satisfy the check.
        std::uint8_t buffer[64] = {};
        const TransferResult taken =
            qv::overlappedRead(queue, pipes->readPipe(), buffer, 64, Deadline(100), 0);
        ASSERT_EQ(taken.status, TransferStatus::Ok);
        EXPECT_EQ(buffer[0], expected.tag);
        EXPECT_EQ(taken.completedBeforeWrite, expected.beforeWrite);
        if (!expected.beforeWrite) {
            EXPECT_EQ(taken.anotherCompleted, expected.another);
        }
        EXPECT_FALSE(taken.overflowed);
    }
    // With no time to wait, a time-out here means nothing was left over; a surplus or duplicated
    // report would be taken instead and fail the case.
    std::uint8_t buffer[64];
    EXPECT_EQ(qv::overlappedRead(queue, pipes->readPipe(), buffer, 64, Deadline(0), 0).status,
              TransferStatus::Timeout);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReportQueueCases, testing::ValuesIn(qvtest::queueCases()),
                         [](const testing::TestParamInfo<QueueCase>& info) {
                             // GoogleTest needs these names unique and made of letters, digits or
                             // underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
