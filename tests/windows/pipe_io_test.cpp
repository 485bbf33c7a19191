// The USB transport's time-limited transfers on real Windows handles: named pipes stand in for
// the driver's pipe files (the read side opened overlapped, as the library opens its read pipe),
// and a test thread plays the instrument on the server end.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/usb_driver.h"
#include "usb/pipe_io.h"

namespace {

using qv::platform::kInvalidPipe;
using qv::platform::PipeAccess;
using qv::platform::PipeError;
using qv::platform::PipeHandle;
using Bytes = std::vector<std::uint8_t>;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The server end of a named pipe of this process, and the library's handle on the other end.
class PipePair {
  public:
    explicit PipePair(PipeAccess access) {
        static int counter = 0;
        const std::string name = "\\\\.\\pipe\\qvtest-" + std::to_string(GetCurrentProcessId()) +
                                 "-" + std::to_string(++counter);
        server_ = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                   4096, 4096, 0, nullptr);
        if (server_ == INVALID_HANDLE_VALUE) return;
        client_ = qv::platform::openPipe(name.c_str(), access);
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
    bool result;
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
    std::uint32_t count = 1234;
    bool result = !c.result;
    const auto start = std::chrono::steady_clock::now();
    const std::string printed = printedBy(
        [&] { result = qv::overlappedRead(pipes.client(), buffer, sizeof buffer, &count); });
    const double seconds = secondsSince(start);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(Bytes(buffer, buffer + c.count), Bytes(reply.begin(), reply.begin() + c.count));
    EXPECT_LT(seconds, 1.0) << "every read ends within its 100 ms limit (and a cancel)";
    if (c.peer == Peer::Silent) {
        EXPECT_GE(seconds, 0.09) << "waits out the 100 ms limit";
    }
}

// A pending read that completes with an error reports that error (here the pipe's peer went
// away: ERROR_BROKEN_PIPE, 109). A read that fails as it starts prints nothing.
const ReadCase kReadCases[] = {
    {"DataAlreadyWaiting", Peer::DataWaiting, true, 6, ""},
    {"PendingThenCompleted", Peer::DataLater, true, 6, ""},
    {"ShortReplyCountsWhatArrived", Peer::ShortDataLater, true, 3, ""},
    {"SilentPeerTimesOut", Peer::Silent, false, 0, ""},
    {"PendingThenFailedPrintsTheError", Peer::ClosesWhilePending, false, 0, "Error: 109"},
    {"PeerGoneBeforeTheRead", Peer::GoneBefore, false, 0, ""},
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
    ASSERT_FALSE(qv::overlappedRead(pipes.client(), buffer, sizeof buffer, nullptr));

    // Bytes that arrive after the time-out belong to no read: the cancelled one neither takes
    // them nor writes into its old buffer, and the next read gets them.
    pipes.send({1, 2, 3, 4, 5, 6});
    Sleep(50);
    EXPECT_EQ(Bytes(buffer, buffer + 6), Bytes(6, 0xEE));
    std::uint8_t next[6] = {};
    std::uint32_t count = 0;
    ASSERT_TRUE(qv::overlappedRead(pipes.client(), next, sizeof next, &count));
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(Bytes(next, next + 6), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(PipeReadTimeout, RepeatedTimeOutsLeaveThePipeUsable) {
    PipePair pipes(PipeAccess::Read);
    ASSERT_TRUE(pipes.ready());
    std::uint8_t buffer[20];
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(qv::overlappedRead(pipes.client(), buffer, sizeof buffer, nullptr));
    }
    pipes.sendLater(20, Bytes(20, 0x5A));
    std::uint32_t count = 0;
    EXPECT_TRUE(qv::overlappedRead(pipes.client(), buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 20u);
}

// ---- Failures the transport tells apart --------------------------------------------------------

TEST(PipeHandleErrors, ClosedHandleFailsWithInvalidHandleAndPrintsNothing) {
    for (const PipeAccess access : {PipeAccess::Read, PipeAccess::Write}) {
        SCOPED_TRACE(access == PipeAccess::Read ? "read" : "write");
        PipePair pipes(access);
        ASSERT_TRUE(pipes.ready());
        const PipeHandle stale = pipes.client();
        std::uint8_t buffer[8] = {};
        std::uint32_t count = 1234;
        bool result = true;
        PipeError error{};
        // Closed only once stdout is captured, so that the capture's own file cannot take the
        // freed handle value.
        const std::string printed = printedBy([&] {
            pipes.closeClient();
            result = access == PipeAccess::Read
                         ? qv::overlappedRead(stale, buffer, sizeof buffer, &count)
                         : qv::overlappedWrite(stale, buffer, sizeof buffer, &count);
            error = qv::platform::lastPipeError();
        });
        EXPECT_FALSE(result);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(error.kind, PipeError::Kind::InvalidHandle) << "code " << error.code;
        EXPECT_EQ(error.code, ERROR_INVALID_HANDLE);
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
    const PipeHandle file = qv::platform::openPipe(path, PipeAccess::Read);
    ASSERT_NE(file, kInvalidPipe);
    std::uint8_t buffer[6] = {};
    std::uint32_t count = 1234;
    bool result = true;
    PipeError error{};
    const auto start = std::chrono::steady_clock::now();
    const std::string printed = printedBy([&] {
        result = qv::overlappedRead(file, buffer, sizeof buffer, &count);
        error = qv::platform::lastPipeError();
    });
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_FALSE(result);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(error.code, ERROR_HANDLE_EOF);
    EXPECT_TRUE(printed == "" || printed == "Error: 38") << printed;
    qv::platform::closePipe(file);
    DeleteFileA(path);
}

// ---- Writes ------------------------------------------------------------------------------------

TEST(PipeWrite, SynchronousWritePipeDeliversTheWholeReport) {
    PipePair pipes(PipeAccess::Write);
    ASSERT_TRUE(pipes.ready());
    const Bytes report = {0xF9, 0x00, 0x00, 0x00, 0x02, 0x01, 0xA8, 0xC0};
    std::uint32_t count = 0;
    ASSERT_TRUE(qv::overlappedWrite(pipes.client(), report.data(),
                                    static_cast<std::uint32_t>(report.size()), &count));
    EXPECT_EQ(count, report.size());
    EXPECT_EQ(pipes.receive(report.size()), report);
    EXPECT_TRUE(qv::overlappedWrite(pipes.client(), report.data(), 4, nullptr))
        << "the count is optional";
}

TEST(PipeWrite, PeerGoneFailsWithoutMessage) {
    PipePair pipes(PipeAccess::Write);
    ASSERT_TRUE(pipes.ready());
    pipes.closeServer();
    const std::uint8_t report[64] = {0xFA};
    std::uint32_t count = 1234;
    bool result = true;
    const std::string printed =
        printedBy([&] { result = qv::overlappedWrite(pipes.client(), report, 64, &count); });
    EXPECT_FALSE(result);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(printed, "");
    EXPECT_NE(qv::platform::lastPipeError().kind, PipeError::Kind::InvalidHandle)
        << "a live handle whose peer is gone is not an invalid handle";
}

}  // namespace
