// The USB transport's pipes on real Windows handles, through the platform seam: the read pipe's
// reads kept pending across calls, completions taken in order, the queue of completed reports,
// the close with reads pending, and bounded writes. The stand-in instrument's message-mode pipe
// plays the driver's pipe files (opened overlapped, as the library opens them); the writes that
// nobody takes use a plain named pipe of this process.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instrument_pipes.h"
#include "platform/usb_driver.h"
#include "platform/usb_windows_pipe.h"
#include "usb/pipe_io.h"

namespace {

using qv::Deadline;
using qv::kCompletionQueueDepth;
using qv::platform::kCancelCollectMs;
using qv::platform::kInvalidPipe;
using qv::platform::kPendingReads;
using qv::platform::PipeAccess;
using qv::platform::PipeHandle;
using qv::platform::TransferResult;
using qv::platform::TransferStatus;
using wintest::Bytes;
using wintest::PipeInstrument;
using Clock = std::chrono::steady_clock;

using wintest::InstrumentPipes;
using wintest::kWaitMs;
const Bytes kNetworkWrite = {0xF9, 0x00, 0x00, 0x00, 0x02, 0x01, 0xA8, 0xC0};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a transfer with stdout captured; returns what it printed.
template <typename Transfer>
std::string printedBy(Transfer transfer) {
    testing::internal::CaptureStdout();
    transfer();
    return testing::internal::GetCapturedStdout();
}

// ---- Reads kept pending ------------------------------------------------------------------------

TEST(PipeReads, ReportsKeepTheirBoundariesAndTheirOrder) {
    InstrumentPipes pipes;
    ASSERT_TRUE(pipes.ready()) << pipes.failure();
    // More reports than reads are pending: the rest wait with the instrument until asked.
    const std::vector<Bytes> sent = {Bytes(10, 1), Bytes(64, 2), Bytes(2, 3), Bytes(64, 4),
                                     Bytes(1, 5)};
    for (const Bytes& report : sent) pipes.instrument().sendUnasked(report);
    for (const Bytes& expected : sent) {
        std::uint8_t buffer[64] = {};
        const TransferResult result = pipes.take(buffer, sizeof buffer);
        ASSERT_EQ(result.status, TransferStatus::Ok);
        EXPECT_EQ(Bytes(buffer, buffer + result.transferred), expected);
        EXPECT_FALSE(result.overflowed);
    }
    EXPECT_EQ(pipes.failure(), "");
}

// A take that times out cancels nothing: the reads stay pending, and a report that comes later
// completes into one of them, to be taken without waiting at all.
TEST(PipeReads, ATimeOutLeavesTheReadsPending) {
    InstrumentPipes pipes;
    ASSERT_TRUE(pipes.ready()) << pipes.failure();
    std::uint8_t buffer[6];
    std::memset(buffer, 0xEE, sizeof buffer);
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(pipes.take(buffer, sizeof buffer).status, TransferStatus::Timeout);
        const double seconds = secondsSince(start);
        EXPECT_GE(seconds, 0.09) << "waits out its deadline";
        EXPECT_LT(seconds, 0.5) << "and no cancel after it";
    }
    EXPECT_EQ(pipes.take(buffer, sizeof buffer, 0).status, TransferStatus::Timeout);
    EXPECT_EQ(Bytes(buffer, buffer + 6), Bytes(6, 0xEE))
        << "a take that found nothing wrote nothing";

    pipes.instrument().sendUnasked({1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(pipes.instrument().waitDelivered(1000)) << "a read was pending for it";
    const TransferResult result = pipes.take(buffer, sizeof buffer, 0);
    ASSERT_EQ(result.status, TransferStatus::Ok);
    EXPECT_EQ(result.transferred, 6u);
    EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(PipeReads, AReportLongerThanAskedTellsItsLengthAndCopiesWhatFits) {
    InstrumentPipes pipes;
    ASSERT_TRUE(pipes.ready()) << pipes.failure();
    pipes.instrument().sendUnasked(wintest::report({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
    std::uint8_t buffer[8];
    std::memset(buffer, 0xEE, sizeof buffer);
    const TransferResult result = pipes.take(buffer, 6);
    ASSERT_EQ(result.status, TransferStatus::Ok);
    EXPECT_EQ(result.transferred, 64u);
    EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xEE, 0xEE}));
}

// A report that reached the host before a write started is marked as such; the instrument's
// answer to the write is not.
TEST(PipeReads, ReportsBeforeAWriteAreMarked) {
    InstrumentPipes pipes;
    ASSERT_TRUE(pipes.ready()) << pipes.failure();
    pipes.instrument().scriptReply({0xA1, 0xA2});
    pipes.instrument().sendUnasked({0x5A, 0x5A});
    ASSERT_TRUE(pipes.instrument().waitDelivered(1000));
    ASSERT_EQ(pipes.write(wintest::report({0xFA, 0x01})).status, TransferStatus::Ok);
    std::uint8_t buffer[64];
    TransferResult stray = pipes.take(buffer, sizeof buffer);
    ASSERT_EQ(stray.status, TransferStatus::Ok);
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_TRUE(stray.completedBeforeWrite);
    TransferResult answer = pipes.take(buffer, sizeof buffer);
    ASSERT_EQ(answer.status, TransferStatus::Ok);
    EXPECT_EQ(buffer[0], 0xA1);
    EXPECT_FALSE(answer.completedBeforeWrite);
}

// Completions nobody takes fill the queue; further ones are dropped, and the next take says so.
// What is kept is the oldest, still in order.
TEST(PipeReads, AFullQueueDropsAndSaysSo) {
    InstrumentPipes pipes;
    ASSERT_TRUE(pipes.ready()) << pipes.failure();
    const int sent = kCompletionQueueDepth + kPendingReads + 4;
    for (int i = 0; i < sent; ++i) pipes.instrument().sendUnasked({static_cast<std::uint8_t>(i)});
    // Each write collects what completed (and starts those reads again) without taking it.
    for (int i = 0; i < 4 * sent && !pipes.instrument().waitDelivered(5); ++i) {
        ASSERT_EQ(pipes.write(kNetworkWrite).status, TransferStatus::Ok);
    }
    ASSERT_TRUE(pipes.instrument().waitDelivered(0));
    ASSERT_EQ(pipes.write(kNetworkWrite).status, TransferStatus::Ok);
    std::uint8_t buffer[64];
    TransferResult result = pipes.take(buffer, sizeof buffer, 0);
    ASSERT_EQ(result.status, TransferStatus::Ok);
    EXPECT_TRUE(result.overflowed);
    EXPECT_EQ(buffer[0], 0);
    int taken = 1;
    for (;; ++taken) {
        result = pipes.take(buffer, sizeof buffer, 0);
        if (result.status != TransferStatus::Ok) break;
        EXPECT_FALSE(result.overflowed) << "said once";
        EXPECT_EQ(buffer[0], taken) << "in order";
    }
    EXPECT_EQ(result.status, TransferStatus::Timeout);
    EXPECT_GE(taken, kCompletionQueueDepth);
    EXPECT_LT(taken, sent);
}

// The instrument goes away with reads pending: each pending read completes with the error
// (ERROR_BROKEN_PIPE here) and prints it once; after that a read cannot even be started, which
// fails at once and prints nothing.
TEST(PipeReads, FailedCompletionsAreTakenLikeAnyOtherThenStartsFail) {
    InstrumentPipes pipes;
    ASSERT_TRUE(pipes.ready()) << pipes.failure();
    pipes.unplug();
    std::uint8_t buffer[64];
    for (int i = 0; i < kPendingReads; ++i) {
        TransferResult result;
        EXPECT_EQ(printedBy([&] { result = pipes.take(buffer, sizeof buffer); }), "Error: 109");
        EXPECT_EQ(result.status, TransferStatus::Failed);
        EXPECT_TRUE(result.failedAfterStart);
        EXPECT_EQ(result.code, ERROR_BROKEN_PIPE);
    }
    for (int i = 0; i < 3; ++i) {
        TransferResult result;
        const auto start = Clock::now();
        EXPECT_EQ(printedBy([&] { result = pipes.take(buffer, sizeof buffer); }), "");
        EXPECT_LT(secondsSince(start), 0.05) << "nothing is pending to wait for";
        EXPECT_EQ(result.status, TransferStatus::Failed);
        EXPECT_FALSE(result.failedAfterStart);
    }
}

// ---- Close
// ---------------------------------------------------------------------------------------

// Closing with reads pending cancels and collects them within the bound and closes the file;
// the instrument keeps a report sent meanwhile for the next open, and open and close cycles
// leave no handle behind.
TEST(PipeClose, WithReadsPendingIsBoundedAndLeavesNothingBehind) {
    InstrumentPipes pipes;
    ASSERT_TRUE(pipes.ready()) << pipes.failure();
    ASSERT_EQ(pipes.instrument().openHandles(2, wintest::kHandleWaitMs), 2);
    const auto start = Clock::now();
    EXPECT_TRUE(pipes.close());
    EXPECT_LT(secondsSince(start), (kCancelCollectMs + 400) / 1000.0);
    EXPECT_EQ(pipes.instrument().openHandles(0, wintest::kHandleWaitMs), 0) << "both files closed";

    pipes.instrument().sendUnasked({0x42});
    DWORD handlesBefore = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesBefore));
    for (int i = 0; i < 20; ++i) {
        pipes.open();
        ASSERT_TRUE(pipes.ready()) << "cycle " << i << ", error " << GetLastError();
        ASSERT_EQ(pipes.instrument().openHandles(2, wintest::kHandleWaitMs), 2) << "cycle " << i;
        if (i == 0) {
            std::uint8_t buffer[64];
            const TransferResult result = pipes.take(buffer, sizeof buffer, 1000);
            ASSERT_EQ(result.status, TransferStatus::Ok);
            EXPECT_EQ(buffer[0], 0x42);
        }
        EXPECT_TRUE(pipes.close());
        ASSERT_EQ(pipes.instrument().openHandles(0, wintest::kHandleWaitMs), 0) << "cycle " << i;
    }
    DWORD handlesAfter = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesAfter));
    EXPECT_LE(handlesAfter, handlesBefore + 4) << "handles left behind by open and close";
    EXPECT_EQ(pipes.failure(), "");
}

// ---- Failures the transport tells apart --------------------------------------------------------

TEST(PipeHandleErrors, ClosedHandleIsGoneAndPrintsNothing) {
    InstrumentPipes pipes;
    ASSERT_TRUE(pipes.ready()) << pipes.failure();
    std::uint8_t buffer[8] = {};
    TransferResult result;
    // Closed only once stdout is captured. The pending reads end as the file goes (Windows cancels
    // them, and they are started again; Wine's pipe completes them with its broken-pipe error,
    // which is taken like any failed completion); starting a read then finds the handle gone.
    const std::string printed = printedBy([&] {
        // Its value is replaced by one no handle ever has (handle values are multiples of
        // four), so that no handle made meanwhile can take the freed value.
        HANDLE& file = qv::platform::windowsPipeOf(pipes.readPipe())->file;
        const HANDLE open = file;
        file = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x7FFFFFF1));
        CloseHandle(open);
        for (int i = 0; i <= kPendingReads; ++i) {
            result = pipes.take(buffer, sizeof buffer);
            if (!result.failedAfterStart) break;
        }
        qv::platform::closePipe(pipes.readPipe());
        pipes.forgetReadPipe();
    });
    EXPECT_EQ(result.status, TransferStatus::Gone);
    EXPECT_EQ(result.code, ERROR_INVALID_HANDLE);
    EXPECT_FALSE(result.failedAfterStart);
    EXPECT_EQ(printed.find("Error: 6"), std::string::npos) << printed;
}

TEST(PipeHandleErrors, EachPipeDoesOnlyWhatItWasOpenedFor) {
    InstrumentPipes pipes;
    ASSERT_TRUE(pipes.ready()) << pipes.failure();
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(qv::platform::awaitReads(pipes.writePipe(), Deadline(0)).status,
              TransferStatus::Gone);
    EXPECT_EQ(qv::platform::writeReport(pipes.readPipe(), buffer, 8, Deadline(kWaitMs)).status,
              TransferStatus::Gone);
    EXPECT_EQ(qv::platform::awaitReads(kInvalidPipe, Deadline(0)).status, TransferStatus::Gone);
}

// ---- Writes ------------------------------------------------------------------------------------

// The server end of a plain byte pipe of this process that nobody reads, and the library's write
// pipe on its other end.
class UnreadPipe {
  public:
    explicit UnreadPipe(DWORD bufferSize) {
        static int counter = 0;
        const std::string name = "\\\\.\\pipe\\qvtest-unread-" +
                                 std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(++counter);
        server_ = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   bufferSize, bufferSize, 0, nullptr);
        if (server_ == INVALID_HANDLE_VALUE) return;
        client_ = qv::platform::openWindowsPipe(name.c_str(), PipeAccess::Write, nullptr, nullptr);
    }
    ~UnreadPipe() {
        if (client_ != kInvalidPipe) qv::platform::closePipe(client_);
        closeServer();
    }
    UnreadPipe(const UnreadPipe&) = delete;
    UnreadPipe& operator=(const UnreadPipe&) = delete;

    bool ready() const { return server_ != INVALID_HANDLE_VALUE && client_ != kInvalidPipe; }
    PipeHandle client() const { return client_; }
    void closeServer() {
        if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
        server_ = INVALID_HANDLE_VALUE;
    }
    // What the library wrote, up to `size` bytes.
    Bytes drain(std::size_t size) {
        Bytes bytes(size);
        DWORD got = 0;
        DWORD available = 0;
        if (!PeekNamedPipe(server_, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
            return {};
        }
        ReadFile(server_, bytes.data(), static_cast<DWORD>(size), &got, nullptr);
        bytes.resize(got);
        return bytes;
    }

  private:
    HANDLE server_ = INVALID_HANDLE_VALUE;
    PipeHandle client_ = kInvalidPipe;
};

TransferResult writeTo(PipeHandle pipe, const std::uint8_t* data, std::uint32_t length) {
    return qv::overlappedWrite(pipe, data, length, Deadline(kWaitMs), 0);
}

TEST(PipeWrite, DeliversTheWholeReport) {
    UnreadPipe pipe(4096);
    ASSERT_TRUE(pipe.ready());
    const TransferResult result = writeTo(pipe.client(), kNetworkWrite.data(),
                                          static_cast<std::uint32_t>(kNetworkWrite.size()));
    ASSERT_EQ(result.status, TransferStatus::Ok);
    EXPECT_EQ(result.transferred, kNetworkWrite.size());
    EXPECT_EQ(pipe.drain(64), kNetworkWrite);
}

TEST(PipeWrite, PeerGoneFailsWithoutMessage) {
    UnreadPipe pipe(4096);
    ASSERT_TRUE(pipe.ready());
    pipe.closeServer();
    const std::uint8_t report[64] = {0xFA};
    TransferResult result;
    const std::string printed = printedBy([&] { result = writeTo(pipe.client(), report, 64); });
    EXPECT_EQ(result.status, TransferStatus::Failed)
        << "a live handle whose peer is gone is not a gone pipe; code " << result.code;
    EXPECT_EQ(result.transferred, 0u);
    EXPECT_EQ(printed, "");
}

// A write the device never takes (here: the pipe's buffer is full and nobody reads) is cancelled
// at its deadline, and the pipe takes writes again once the device does.
TEST(PipeWrite, AWriteNeverTakenEndsByItsDeadline) {
    UnreadPipe pipe(64);
    ASSERT_TRUE(pipe.ready());
    const std::uint8_t report[64] = {0xFA, 0x01};
    TransferResult result;
    double seconds = 0;
    int writes = 0;
    for (; writes < 64; ++writes) {
        const auto start = Clock::now();
        const std::string printed = printedBy([&] { result = writeTo(pipe.client(), report, 64); });
        seconds = secondsSince(start);
        EXPECT_EQ(printed, "");
        if (result.status != TransferStatus::Ok) break;
    }
    ASSERT_EQ(result.status, TransferStatus::Timeout) << "after " << writes << " writes";
    EXPECT_GE(seconds, 0.09);
    EXPECT_LT(seconds, 1.0) << "the 100 ms deadline and the cancel's collection";
    // What the pipe held is taken; the next write goes out.
    while (!pipe.drain(4096).empty()) {
    }
    EXPECT_EQ(writeTo(pipe.client(), report, 64).status, TransferStatus::Ok);
}

}  // namespace
