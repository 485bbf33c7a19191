// Windows trace sinks. The file is opened with a handle that child processes do not inherit; a
// named pipe opened for the trace is switched to non-waiting mode, so a reader that stops
// reading costs a dropped line rather than a wait. Standard error is the host's own handle,
// whose modes stay the host's: unless it is a disk file, its lines are handed to a thread of the
// trace's own, which does the writing and is the only one that can wait on a reader; a line
// that thread has no room for is dropped. Windows has no SIGPIPE: a pipe whose reader went away
// fails the write.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/trace_sink.h"

namespace qv::platform {
namespace {

enum Kind : int {
    kWrite,   // a file, or a pipe in non-waiting mode: WriteFile as it is
    kQueued,  // the host's standard error: written by the trace's own thread
};

HANDLE handleOf(const TraceSink& sink) { return reinterpret_cast<HANDLE>(sink.handle); }

// Whole lines waiting for the writing thread, each a length and its bytes, in a ring.
class StandardErrorWriter {
  public:
    // Starts the thread the first time; false when it cannot be had.
    bool start(HANDLE target) {
        AcquireSRWLockExclusive(&lock_);
        if (!started_) {
            target_ = target;
            // The thread runs code of this module until the process ends: the module is kept
            // loaded for it.
            HMODULE self = nullptr;
            ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCSTR>(&writerMain), &self);
            const HANDLE thread = ::CreateThread(nullptr, 0, writerMain, this, 0, nullptr);
            if (thread != nullptr) {
                ::CloseHandle(thread);
                started_ = true;
            }
        }
        const bool ok = started_ && target_ == target;
        ReleaseSRWLockExclusive(&lock_);
        return ok;
    }

    // Takes the whole line or nothing.
    std::size_t push(const char* data, std::size_t length) {
        AcquireSRWLockExclusive(&lock_);
        std::size_t taken = 0;
        if (!broken_ && length <= kMaxLine && used_ + sizeof(std::uint32_t) + length <= kRing) {
            const auto size = static_cast<std::uint32_t>(length);
            put(reinterpret_cast<const char*>(&size), sizeof size);
            put(data, length);
            taken = length;
            WakeConditionVariable(&ready_);
        }
        ReleaseSRWLockExclusive(&lock_);
        return taken;
    }

  private:
    static constexpr std::size_t kRing = 64 * 1024;
    static constexpr std::size_t kMaxLine = 4096;

    void put(const char* data, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) ring_[(head_ + i) % kRing] = data[i];
        head_ = (head_ + length) % kRing;
        used_ += length;
    }
    void take(char* data, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) data[i] = ring_[(tail_ + i) % kRing];
        tail_ = (tail_ + length) % kRing;
        used_ -= length;
    }

    static DWORD WINAPI writerMain(void* self) {
        static_cast<StandardErrorWriter*>(self)->run();
        return 0;
    }

    void run() {
        char line[kMaxLine];
        for (;;) {
            AcquireSRWLockExclusive(&lock_);
            while (used_ == 0) SleepConditionVariableSRW(&ready_, &lock_, INFINITE, 0);
            std::uint32_t size = 0;
            take(reinterpret_cast<char*>(&size), sizeof size);
            take(line, size);
            ReleaseSRWLockExclusive(&lock_);
            // One line per write, so that the host's own writes to standard error never fall
            // inside one.
            DWORD written = 0;
            if (!::WriteFile(target_, line, size, &written, nullptr)) {
                AcquireSRWLockExclusive(&lock_);
                broken_ = true;  // the reader went away: later lines are dropped at once
                ReleaseSRWLockExclusive(&lock_);
            }
        }
    }

    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE ready_ = CONDITION_VARIABLE_INIT;
    bool started_ = false;
    bool broken_ = false;
    HANDLE target_ = nullptr;
    char ring_[kRing];
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::size_t used_ = 0;
};

StandardErrorWriter standardErrorWriter;

}  // namespace

bool readTraceSetting(const char* name, char* buffer, std::size_t capacity, std::size_t* length) {
    // The operating system's environment, not a C runtime's copy of it, so that a value any
    // runtime in the process set (msvcrt, ucrt, .NET) is seen.
    const DWORD size = static_cast<DWORD>(capacity > 0x7FFFFFFF ? 0x7FFFFFFF : capacity);
    ::SetLastError(ERROR_SUCCESS);
    const DWORD result = ::GetEnvironmentVariableA(name, buffer, size);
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
    // A disk file never waits on a reader; anything else (a pipe, a console) may.
    if (::GetFileType(error) == FILE_TYPE_DISK) {
        *sink = {reinterpret_cast<std::intptr_t>(error), kWrite, false};
        return true;
    }
    if (!standardErrorWriter.start(error)) return false;
    *sink = {reinterpret_cast<std::intptr_t>(error), kQueued, false};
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
    if (sink.kind == kQueued) return standardErrorWriter.push(data, length);
    DWORD written = 0;
    if (!::WriteFile(handleOf(sink), data, static_cast<DWORD>(length), &written, nullptr)) return 0;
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
