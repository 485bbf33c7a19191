// Why a pipe file could not be opened, as CreateFile answers under Wine: each refusal a user can
// act on is told apart. The instrument's own driver may answer with other codes; without the
// hardware that is unverified.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/usb_windows_pipe.h"

namespace {

using qv::platform::kInvalidPipe;
using qv::platform::PipeAccess;
using Refusal = qv::platform::UsbInterfaceSet::Refusal;
using OpenFailure = qv::platform::UsbInterfaceSet::OpenFailure;

std::string uniqueName(const char* what) {
    static int counter = 0;
    return std::string(what) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++counter);
}

// Opens `path` as a pipe file and gives what the open said; a pipe that opened is closed.
OpenFailure openOnce(const std::string& path) {
    OpenFailure failure;
    const qv::platform::PipeHandle pipe =
        qv::platform::openWindowsPipe(path.c_str(), PipeAccess::Write, nullptr, nullptr, &failure);
    if (pipe != kInvalidPipe) qv::platform::closePipe(pipe);
    return failure;
}

TEST(PipeOpenRefusals, EachCreateFileCauseIsToldApart) {
    char directory[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof directory, directory), 0u);

    // A pipe whose one instance another program holds.
    const std::string pipeName = "\\\\.\\pipe\\" + uniqueName("qvtest-busy");
    const HANDLE server = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_MESSAGE | PIPE_WAIT, 1, 64, 64, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const HANDLE holder = CreateFileA(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    // A file another program opened without sharing it.
    const std::string lockedPath = std::string(directory) + uniqueName("qvtest-locked");
    const HANDLE locked = CreateFileA(lockedPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);

    const struct {
        const char* what;
        std::string path;
        Refusal refusal;
        long code;
    } cases[] = {
        {"every instance of the pipe taken", pipeName, Refusal::InUse, ERROR_PIPE_BUSY},
        {"a file held without sharing", lockedPath, Refusal::InUse, ERROR_SHARING_VIOLATION},
        {"no such file", std::string(directory) + uniqueName("qvtest-none"), Refusal::NotFound,
         ERROR_FILE_NOT_FOUND},
        {"no such directory", std::string(directory) + uniqueName("qvtest-none") + "\\pipe",
         Refusal::NotFound, ERROR_PATH_NOT_FOUND},
        // A directory cannot be opened as a file: the system says access denied.
        {"access denied", directory, Refusal::Denied, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const OpenFailure failure = openOnce(c.path);
        EXPECT_EQ(failure.refusal, c.refusal);
        EXPECT_EQ(failure.code, c.code);
    }
    CloseHandle(locked);
    CloseHandle(holder);
    CloseHandle(server);
}

}  // namespace
