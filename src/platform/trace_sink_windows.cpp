// Windows trace sinks. The file is opened with a handle that child processes do not inherit; a
// named pipe is switched to non-waiting mode, so a reader that stops reading costs a dropped line
// rather than a wait. Windows has no SIGPIPE: a pipe whose reader went away fails the write.
#include <windows.h>

#include <cstdio>

#include "platform/trace_sink.h"

namespace qv::platform {
namespace {

HANDLE handleOf(const TraceSink& sink) { return reinterpret_cast<HANDLE>(sink.handle); }

}  // namespace

bool openStandardErrorSink(TraceSink* sink) {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return false;
    // The host's own handle: its pipe mode is the host's to choose, so it is left as it is.
    *sink = {reinterpret_cast<std::intptr_t>(error), 0, false};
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
    *sink = {reinterpret_cast<std::intptr_t>(file), 0, true};
    return true;
}

bool writeTraceLine(const TraceSink& sink, const char* data, std::size_t length) {
    if (sink.handle == -1) return false;
    DWORD written = 0;
    const BOOL ok =
        ::WriteFile(handleOf(sink), data, static_cast<DWORD>(length), &written, nullptr);
    return ok && written == length;
}

void closeTraceSink(TraceSink* sink) {
    if (sink->owned && sink->handle != -1) ::CloseHandle(handleOf(*sink));
    *sink = {};
}

}  // namespace qv::platform
