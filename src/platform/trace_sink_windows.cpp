// Windows trace sinks. The file is opened with a handle that child processes do not inherit; a
// named pipe opened for the trace is switched to non-waiting mode, so a reader that stops
// reading costs a dropped line rather than a wait. Standard error is the host's own handle,
// whose modes stay the host's: a pipe there is written only when it has room for the whole
// line, which the pipe's write quota tells. Windows has no SIGPIPE: a pipe whose reader went
// away fails the write.
#include <windows.h>
#include <winternl.h>

#include <cstdio>

#include "platform/trace_sink.h"

namespace qv::platform {
namespace {

enum Kind : int {
    kWrite,         // a file, a console, or a pipe in non-waiting mode: WriteFile as it is
    kPipeWithRoom,  // the host's pipe: written only when its write quota holds the line
};

HANDLE handleOf(const TraceSink& sink) { return reinterpret_cast<HANDLE>(sink.handle); }

// What NtQueryInformationFile reports of a pipe end (FilePipeLocalInformation).
struct PipeLocalInformation {
    ULONG namedPipeType;
    ULONG namedPipeConfiguration;
    ULONG maximumInstances;
    ULONG currentInstances;
    ULONG inboundQuota;
    ULONG readDataAvailable;
    ULONG outboundQuota;
    ULONG writeQuotaAvailable;
    ULONG namedPipeState;
    ULONG namedPipeEnd;
};
constexpr int kFilePipeLocalInformation = 24;

using QueryInformationFile = LONG(WINAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);

QueryInformationFile queryInformationFile() {
    static const QueryInformationFile query = [] {
        const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
        return ntdll == nullptr ? nullptr
                                : reinterpret_cast<QueryInformationFile>(reinterpret_cast<void*>(
                                      ::GetProcAddress(ntdll, "NtQueryInformationFile")));
    }();
    return query;
}

// Room the pipe has now for bytes written to it; false when the pipe cannot say.
bool pipeRoom(HANDLE pipe, ULONG* room) {
    const QueryInformationFile query = queryInformationFile();
    if (query == nullptr) return false;
    IO_STATUS_BLOCK status{};
    PipeLocalInformation information{};
    if (query(pipe, &status, &information, sizeof information, kFilePipeLocalInformation) < 0) {
        return false;
    }
    *room = information.writeQuotaAvailable;
    return true;
}

// The host's pipe in waiting mode is written only with room for the line; one already in
// non-waiting mode never waits anyway.
bool pipeWaits(HANDLE pipe) {
    DWORD state = 0;
    return !::GetNamedPipeHandleStateA(pipe, &state, nullptr, nullptr, nullptr, nullptr, 0) ||
           (state & PIPE_NOWAIT) == 0;
}

}  // namespace

bool readTraceSetting(char* buffer, std::size_t capacity, std::size_t* length) {
    // The operating system's environment, not a C runtime's copy of it, so that a value any
    // runtime in the process set (msvcrt, ucrt, .NET) is seen.
    const DWORD size = static_cast<DWORD>(capacity > 0x7FFFFFFF ? 0x7FFFFFFF : capacity);
    ::SetLastError(ERROR_SUCCESS);
    const DWORD result = ::GetEnvironmentVariableA("QVCONNECTOR_TRACE", buffer, size);
    if (result == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        // Set and empty.
        if (capacity > 0) buffer[0] = '\0';
        *length = 0;
        return true;
    }
    // A value too long for the buffer reports its size with the terminator, and none is copied.
    *length = result < size ? result : result - 1;
    return true;
}

bool openStandardErrorSink(TraceSink* sink) {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return false;
    const bool pipe = ::GetFileType(error) == FILE_TYPE_PIPE;
    *sink = {reinterpret_cast<std::intptr_t>(error), pipe ? kPipeWithRoom : kWrite, false};
    return true;
}

bool openTraceFile(const char* path, TraceSink* sink, char* why, std::size_t whyCapacity) {
    // No security attributes: the handle is not inheritable.
    const HANDLE file = ::CreateFileA(path, FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (whyCapacity > 0) {
            std::snprintf(why, whyCapacity, "error %lu",
                          static_cast<unsigned long>(::GetLastError()));
        }
        return false;
    }
    if (::GetFileType(file) == FILE_TYPE_PIPE) {
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        ::SetNamedPipeHandleState(file, &mode, nullptr, nullptr);
    }
    *sink = {reinterpret_cast<std::intptr_t>(file), kWrite, true};
    return true;
}

std::size_t writeTraceSome(const TraceSink& sink, const char* data, std::size_t length) {
    if (sink.handle == -1) return 0;
    const HANDLE handle = handleOf(sink);
    if (sink.kind == kPipeWithRoom && pipeWaits(handle)) {
        ULONG room = 0;
        // A pipe that cannot say how much room it has is written as the host writes it.
        if (pipeRoom(handle, &room) && room < length) return 0;
    }
    DWORD written = 0;
    if (!::WriteFile(handle, data, static_cast<DWORD>(length), &written, nullptr)) return 0;
    return written;
}

bool takeBackTraceBytes(const TraceSink&, std::size_t) {
    // The trace file is opened for appending only, which cannot cut it short.
    return false;
}

void closeTraceSink(TraceSink* sink) {
    if (sink->owned && sink->handle != -1) ::CloseHandle(handleOf(*sink));
    *sink = {};
}

void guardAcrossFork(void (*)(), void (*)()) {
    // Windows processes do not fork.
}

}  // namespace qv::platform
