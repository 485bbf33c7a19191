// The Windows trace as hosts meet it: a QVCONNECTOR_TRACE that the host sets while running
// (through the operating system, as Python, .NET or another C runtime does) turns the trace on,
// and a standard error pipe that nobody reads never holds the host up.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "qvconnector.h"

namespace {

std::string windowsPathOf(const std::string& path) {
    std::string out = path[0] == '/' ? "Z:" + path : path;
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

TEST(WindowsTrace, VariableSetAtRunTimeThroughTheSystemTurnsTheTraceOn) {
    const std::string path = "qvtrace-env-" + std::to_string(::GetCurrentProcessId()) + ".log";
    std::remove(path.c_str());
    // Set after the library was loaded, and past the C runtime: its own copy of the environment
    // does not have it.
    ASSERT_TRUE(::SetEnvironmentVariableA("QVCONNECTOR_TRACE", path.c_str()));
    EXPECT_EQ(std::getenv("QVCONNECTOR_TRACE"), nullptr);
    const ConnectorConfig config = {QVCONNECTOR_ETHERNET, 0, 0};
    ConnectorInstance* instance = qvconnector_createInstance(&config);
    ASSERT_NE(instance, nullptr);
    EXPECT_FALSE(qvconnector_openConnection(instance, "x"));
    qvconnector_destroyInstance(instance);

    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();
    std::remove(path.c_str());
    EXPECT_TRUE(std::regex_search(text, std::regex("#0 trace format=1 ")));
    EXPECT_TRUE(
        std::regex_search(text, std::regex("#[0-9]+ create handle=0x[0-9a-f]+ kind=ethernet")))
        << text;
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex("#[0-9]+ fail call=openConnection kind=address reason=address_text_invalid")))
        << text;
}

TEST(WindowsTrace, StandardErrorPipeNobodyReadsNeverHoldsTheHostUp) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    ASSERT_TRUE(::SetEnvironmentVariableA("QVCONNECTOR_TRACE", "1"));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    std::string command = "\"" + windowsPathOf(QVTEST_TRACE_STDERR_HOST) + "\"";
    ASSERT_TRUE(::CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &process))
        << ::GetLastError();
    ::SetEnvironmentVariableA("QVCONNECTOR_TRACE", nullptr);
    ::CloseHandle(writeEnd);
    // Thousands of lines into a pipe that holds a few: a host that waited on it would never end.
    const DWORD waited = ::WaitForSingleObject(process.hProcess, 60000);
    DWORD exitCode = 99;
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 99);
    ::GetExitCodeProcess(process.hProcess, &exitCode);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the host waited on its standard error";
    EXPECT_EQ(exitCode, 0u) << "10: no instance; 11: the pipe's mode was changed";

    // What the pipe holds: whole lines only (the rest were dropped, or were still waiting for the
    // pipe when the host ended).
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        text.append(buffer, got);
    }
    ::CloseHandle(readEnd);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::regex whole(R"(qvconnector [0-9]+\.[0-9]{6} #[0-9]+ [a-z-]+( [a-z]+=\S+)*)");
    std::size_t begin = 0;
    for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = text.substr(begin, end - begin);
        EXPECT_TRUE(std::regex_match(line, whole)) << "torn: " << line;
    }
}

}  // namespace
