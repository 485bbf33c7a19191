// The USB transport's bounded transfers on real Windows handles: named pipes stand in for the
// driver's pipe files (opened overlapped, as the library opens both its pipes), and a test
// thread plays the instrument on the server end.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb_driver.h"
#include "platform/usb_windows_pipe.h"
#include "usb/pipe_io.h"

namespace {

using qv::Deadline;
using qv::platform::kInvalidPipe;
using qv::platform::PipeAccess;
using qv::platform::PipeHandle;
using qv::platform::TransferResult;
using qv::platform::TransferStatus;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWaitMs = 100;

// A pipe file opened as the library opens its pipes: below an "interface path" that is the
// whole file name.
PipeHandle openFile(const std::string& path, PipeAccess access) {
    qv::platform::UsbInterfaceSet interfaces;
    return interfaces.openPipe(path.c_str(), "", access);
}

TransferResult readFrom(PipeHandle pipe, std::uint8_t* buffer, std::uint32_t length) {
    return qv::overlappedRead(pipe, buffer, length, Deadline(kWaitMs), 0);
}

TransferResult writeTo(PipeHandle pipe, const std::uint8_t* data, std::uint32_t length) {
    return qv::overlappedWrite(pipe, data, length, Deadline(kWaitMs), 0);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The server end of a named pipe of this process, and the library's handle on the other end.
class PipePair {
  public:
    // `bufferSize`: what the pipe holds before a write has to wait for the server to read.
    explicit PipePair(PipeAccess access, DWORD bufferSize = 4096) {
        static int counter = 0;
        const std::string name = "\\\\.\\pipe\\qvtest-" + std::to_string(GetCurrentProcessId()) +
                                 "-" + std::to_string(++counter);
        server_ = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   bufferSize, bufferSize, 0, nullptr);
        if (server_ == INVALID_HANDLE_VALUE) return;
        client_ = openFile(name, access);
        // The client is connected already; this only confirms it.
        if (!ConnectNamedPipe(server_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            closeServer();
        }
    }
    ~PipePair() {
        if (peer_.joinable()) peer_.join();
        closeServer();
        closeClient();
    }
    PipePair(const PipePair&) = delete;
    PipePair& operator=(const PipePair&) = delete;

    bool ready() const { return server_ != INVALID_HANDLE_VALUE && client_ != kInvalidPipe; }
    PipeHandle client() const { return client_; }

    void send(const Bytes& bytes) {
        DWORD written = 0;
        WriteFile(server_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    // The instrument acts on its own thread after a pause.
    void sendLater(int delayMs, Bytes bytes) {
        peer_ = std::thread([this, delayMs, bytes] {
            Sleep(delayMs);
            send(bytes);
        });
    }
    void closeServerLater(int delayMs) {
        peer_ = std::thread([this, delayMs] {
            Sleep(delayMs);
            closeServer();
        });
    }
    void closeServer() {
        if (server_ != INVALID_HANDLE_VALUE) CloseHandle(server_);
        server_ = INVALID_HANDLE_VALUE;
    }
    void closeClient() {
        if (client_ != kInvalidPipe) qv::platform::closePipe(client_);
        client_ = kInvalidPipe;
    }
    void forgetClient() { client_ = kInvalidPipe; }

    // What the library wrote, waiting up to timeoutMs for `size` bytes.
    Bytes receive(std::size_t size, int timeoutMs = 2000) {
        Bytes bytes(size);
        DWORD total = 0;
        for (int waited = 0; total < size && waited < timeoutMs; waited += 5) {
            DWORD available = 0;
            if (!PeekNamedPipe(server_, nullptr, 0, nullptr, &available, nullptr)) break;
            if (available == 0) {
                Sleep(5);
                continue;
            }
            DWORD got = 0;
            if (!ReadFile(server_, bytes.data() + total, static_cast<DWORD>(size - total), &got,
                          nullptr)) {
                break;
            }
            total += got;
        }
        bytes.resize(total);
        return bytes;
    }

  private:
    HANDLE server_ = INVALID_HANDLE_VALUE;
    PipeHandle client_ = kInvalidPipe;
    std::thread peer_;
};

// Runs a transfer with stdout captured; returns what it printed.
template <typename Transfer>
std::string printedBy(Transfer transfer) {
    testing::internal::CaptureStdout();
    transfer();
    return testing::internal::GetCapturedStdout();
}

// ---- Reads -------------------------------------------------------------------------------------

enum class Peer { DataWaiting, DataLater, ShortDataLater, Silent, ClosesWhilePending, GoneBefore };

struct ReadCase {
    const char* name;
    Peer peer;
    TransferStatus status;
    std::uint32_t count;
    const char* printed;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class PipeRead : public testing::TestWithParam<ReadCase> {};

TEST_P(PipeRead, OutcomeCountAndMessage) {
    const ReadCase& c = GetParam();
    PipePair pipes(PipeAccess::Read);
    ASSERT_TRUE(pipes.ready());
    const Bytes reply = {0x02, 0x01, 0xA8, 0xC0, 0x11, 0x22};
    switch (c.peer) {
        case Peer::DataWaiting:
            pipes.send(reply);
            break;
        case Peer::DataLater:
            pipes.sendLater(30, reply);
            break;
        case Peer::ShortDataLater:
            pipes.sendLater(30, Bytes(reply.begin(), reply.begin() + 3));
            break;
        case Peer::Silent:
            break;
        case Peer::ClosesWhilePending:
            pipes.closeServerLater(30);
            break;
        case Peer::GoneBefore:
            pipes.closeServer();
            break;
    }
    std::uint8_t buffer[6] = {};
    TransferResult result;
    const auto start = std::chrono::steady_clock::now();
    const std::string printed =
        printedBy([&] { result = readFrom(pipes.client(), buffer, sizeof buffer); });
    const double seconds = secondsSince(start);

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.transferred, c.count);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(Bytes(buffer, buffer + c.count), Bytes(reply.begin(), reply.begin() + c.count));
    EXPECT_LT(seconds, 1.0) << "every read ends within its 100 ms deadline (and a cancel)";
    if (c.peer == Peer::Silent) {
        EXPECT_GE(seconds, 0.09) << "waits out the 100 ms limit";
    }
}

// A pending read that completes with an error reports that error (here the pipe's peer went
// away: ERROR_BROKEN_PIPE, 109). A read that fails as it starts prints nothing.
const ReadCase kReadCases[] = {
    {"DataAlreadyWaiting", Peer::DataWaiting, TransferStatus::Ok, 6, ""},
    {"PendingThenCompleted", Peer::DataLater, TransferStatus::Ok, 6, ""},
    {"ShortReplyCountsWhatArrived", Peer::ShortDataLater, TransferStatus::Ok, 3, ""},
    {"SilentPeerTimesOut", Peer::Silent, TransferStatus::Timeout, 0, ""},
    {"PendingThenFailedPrintsTheError", Peer::ClosesWhilePending, TransferStatus::Failed, 0,
     "Error: 109"},
    {"PeerGoneBeforeTheRead", Peer::GoneBefore, TransferStatus::Failed, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, PipeRead, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(PipeReadTimeout, CancelledReadIsFinishedBeforeReturning) {
    PipePair pipes(PipeAccess::Read);
    ASSERT_TRUE(pipes.ready());
    std::uint8_t buffer[6];
    std::memset(buffer, 0xEE, sizeof buffer);
    ASSERT_EQ(readFrom(pipes.client(), buffer, sizeof buffer).status, TransferStatus::Timeout);

    // Bytes that arrive after the time-out belong to no read: the cancelled one neither takes
    // them nor writes into its old buffer, and the next read gets them.
    pipes.send({1, 2, 3, 4, 5, 6});
    Sleep(50);
    EXPECT_EQ(Bytes(buffer, buffer + 6), Bytes(6, 0xEE));
    std::uint8_t next[6] = {};
    const TransferResult result = readFrom(pipes.client(), next, sizeof next);
    ASSERT_EQ(result.status, TransferStatus::Ok);
    EXPECT_EQ(result.transferred, 6u);
    EXPECT_EQ(Bytes(next, next + 6), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(PipeReadTimeout, RepeatedTimeOutsLeaveThePipeUsable) {
    PipePair pipes(PipeAccess::Read);
    ASSERT_TRUE(pipes.ready());
    std::uint8_t buffer[20];
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(readFrom(pipes.client(), buffer, sizeof buffer).status, TransferStatus::Timeout);
    }
    pipes.sendLater(20, Bytes(20, 0x5A));
    const TransferResult result = readFrom(pipes.client(), buffer, sizeof buffer);
    EXPECT_EQ(result.status, TransferStatus::Ok);
    EXPECT_EQ(result.transferred, 20u);
}

// ---- Failures the transport tells apart --------------------------------------------------------

TEST(PipeHandleErrors, ClosedHandleIsGoneAndPrintsNothing) {
    for (const PipeAccess access : {PipeAccess::Read, PipeAccess::Write}) {
        SCOPED_TRACE(access == PipeAccess::Read ? "read" : "write");
        PipePair pipes(access);
        ASSERT_TRUE(pipes.ready());
        std::uint8_t buffer[8] = {};
        TransferResult result;
        bool closed = true;
        // Closed only once stdout is captured, so that the capture's own file cannot take the
        // freed handle value.
        const std::string printed = printedBy([&] {
            CloseHandle(qv::platform::windowsPipeOf(pipes.client())->file);
            result = access == PipeAccess::Read ? readFrom(pipes.client(), buffer, sizeof buffer)
                                                : writeTo(pipes.client(), buffer, sizeof buffer);
            closed = qv::platform::closePipe(pipes.client());
            pipes.forgetClient();
        });
        EXPECT_EQ(result.status, TransferStatus::Gone);
        EXPECT_EQ(result.transferred, 0u);
        EXPECT_EQ(result.code, ERROR_INVALID_HANDLE);
        EXPECT_EQ(printed, "");
        EXPECT_FALSE(closed) << "the file was closed already";
    }
}

// At the end of a file a read cannot complete. The platform may say so as the read starts (no
// message) or as its completion (reported like any failed completion); either way the read ends
// with the end-of-file error, not with the cancel that ends a read that waited out the limit.
TEST(PipeHandleErrors, EndOfFileFailsAtOnce) {
    char directory[MAX_PATH];
    char path[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof directory, directory), 0u);
    ASSERT_NE(GetTempFileNameA(directory, "qvt", 0, path), 0u);  // an empty file
    const PipeHandle file = openFile(path, PipeAccess::Read);
    ASSERT_NE(file, kInvalidPipe);
    std::uint8_t buffer[6] = {};
    TransferResult result;
    const auto start = std::chrono::steady_clock::now();
    const std::string printed = printedBy([&] { result = readFrom(file, buffer, sizeof buffer); });
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(result.status, TransferStatus::EndOfPipe);
    EXPECT_EQ(result.transferred, 0u);
    EXPECT_EQ(result.code, ERROR_HANDLE_EOF);
    EXPECT_TRUE(printed == "" || printed == "Error: 38") << printed;
    qv::platform::closePipe(file);
    DeleteFileA(path);
}

// ---- Writes ----------------------------------------------------------------------------------

TEST(PipeWrite, DeliversTheWholeReport) {
    PipePair pipes(PipeAccess::Write);
    ASSERT_TRUE(pipes.ready());
    const Bytes report = {0xF9, 0x00, 0x00, 0x00, 0x02, 0x01, 0xA8, 0xC0};
    const TransferResult result =
        writeTo(pipes.client(), report.data(), static_cast<std::uint32_t>(report.size()));
    ASSERT_EQ(result.status, TransferStatus::Ok);
    EXPECT_EQ(result.transferred, report.size());
    EXPECT_EQ(pipes.receive(report.size()), report);
}

TEST(PipeWrite, PeerGoneFailsWithoutMessage) {
    PipePair pipes(PipeAccess::Write);
    ASSERT_TRUE(pipes.ready());
    pipes.closeServer();
    const std::uint8_t report[64] = {0xFA};
    TransferResult result;
    const std::string printed = printedBy([&] { result = writeTo(pipes.client(), report, 64); });
    EXPECT_EQ(result.status, TransferStatus::Failed)
        << "a live handle whose peer is gone is not a gone pipe; code " << result.code;
    EXPECT_EQ(result.transferred, 0u);
    EXPECT_EQ(printed, "");
}

// The write pipe is overlapped too: a write the device never takes (here: the pipe's buffer is
// full and nobody reads) is cancelled at its deadline, and the pipe takes writes again once the
// device does.
TEST(PipeWrite, AWriteNeverTakenEndsByItsDeadline) {
    PipePair pipes(PipeAccess::Write, 64);
    ASSERT_TRUE(pipes.ready());
    const std::uint8_t report[64] = {0xFA, 0x01};
    TransferResult result;
    double seconds = 0;
    int writes = 0;
    for (; writes < 64; ++writes) {
        const auto start = std::chrono::steady_clock::now();
        const std::string printed =
            printedBy([&] { result = writeTo(pipes.client(), report, 64); });
        seconds = secondsSince(start);
        EXPECT_EQ(printed, "");
        if (result.status != TransferStatus::Ok) break;
    }
    ASSERT_EQ(result.status, TransferStatus::Timeout) << "after " << writes << " writes";
    EXPECT_GE(seconds, 0.09);
    EXPECT_LT(seconds, 1.0) << "the 100 ms deadline and the cancel's collection";
    // What the pipe held is taken; the next write goes out.
    pipes.receive(64 * static_cast<std::size_t>(writes), 500);
    EXPECT_EQ(writeTo(pipes.client(), report, 64).status, TransferStatus::Ok);
}

}  // namespace
