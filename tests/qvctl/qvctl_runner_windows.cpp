// runQvctl on Windows (the tests run under Wine): CreateProcess with stdout and stderr through
// pipes that two threads drain. qvctl.exe writes its text in the C runtime's text mode, so its
// line ends are CRLF; they are turned into LF here, and the checks read the same on both
// platforms.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "qvctl_runner.h"
#include "support/command_line_windows.h"

namespace qvctltest {
namespace {

using Clock = std::chrono::steady_clock;
using qvtest::quotedArgument;

std::string withLfLineEnds(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// Reads a pipe until its writer closes it.
void drain(HANDLE pipe, std::string* sink) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        sink->append(buffer, got);
}

// The native path of the build as a path of drive Z:, which Wine maps to /.
std::string windowsPathOf(const std::string& path) {
    std::string out = path[0] == '/' ? "Z:" + path : path;
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

}  // namespace

RunResult runQvctl(const std::vector<std::string>& args, int timeoutMs) {
    RunResult result;
    const auto started = Clock::now();
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) ||
        !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        result.err = "cannot create pipes";
        return result;
    }
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    const HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);

    const std::string program = windowsPathOf(QVCTL_PATH);
    std::string commandLine = quotedArgument(program);
    for (const std::string& arg : args) commandLine += " " + quotedArgument(arg);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process{};
    const BOOL created = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &startup, &process);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!created) {
        result.err = "cannot start " + program + ": error " + std::to_string(GetLastError());
        CloseHandle(outRead);
        CloseHandle(errRead);
        return result;
    }
    CloseHandle(process.hThread);

    std::string out;
    std::string err;
    std::thread outReader(drain, outRead, &out);
    std::thread errReader(drain, errRead, &err);
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.finished = true;
        result.exitCode = static_cast<int>(code);
    } else {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
    }
    // The pipes end when the process (the only holder of their write ends) has gone.
    outReader.join();
    errReader.join();
    CloseHandle(outRead);
    CloseHandle(errRead);
    CloseHandle(process.hProcess);
    result.out = withLfLineEnds(out);
    result.err = withLfLineEnds(err);
    result.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    return result;
}

}  // namespace qvctltest
