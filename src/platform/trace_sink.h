// Where the wire trace's lines go, one implementation per platform. Nothing here waits on the
// reader: a sink takes what it can at once, and a pipe whose reader went away raises no signal
// in the host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::platform {

struct TraceSink {
    std::intptr_t handle = -1;  // a descriptor or a Windows HANDLE; -1 when there is none
    int kind = 0;               // how the platform writes to it, chosen when it was opened
    bool owned = false;         // closed by closeTraceSink
};

// The environment variable `name` (QVCONNECTOR_TRACE, QVCONNECTOR_REASONS) as the process's
// environment holds it now (on Windows the operating system's environment, which every runtime
// in the process sets). False when it is not set; otherwise `*length` is the value's length, and
// `buffer` holds it, terminated, when it fits in `capacity`.
bool readTraceSetting(const char* name, char* buffer, std::size_t capacity, std::size_t* length);

// The process's standard error, reached so that writes to it never wait where the platform
// allows it (the host's own use of standard error is left as it is). False when standard error
// cannot be reached.
bool openStandardErrorSink(TraceSink* sink);

// The file, FIFO or device at path, opened for appending without waiting for a reader and not
// inherited by child processes. On failure fills `why` with a short reason.
bool openTraceFile(const char* path, TraceSink* sink, char* why, std::size_t whyCapacity);

// Writes what the sink takes now of the `length` bytes (at most 4096), without waiting; returns
// how many it took (0 when none, or the reader is gone). A pipe takes a line whole or not at
// all; a terminal, a socket or a full disk may take part of one.
std::size_t writeTraceSome(const TraceSink& sink, const char* data, std::size_t length);

// After a write that took only the first `written` bytes of a line: removes them again where
// the sink allows it (a regular file of the trace's own whose end they still are), so that no
// fragment stays. False when they stay.
bool takeBackTraceBytes(const TraceSink& sink, std::size_t written);

void closeTraceSink(TraceSink* sink);

// Has `acquire` run before the process forks and `release` after, in the parent and in the
// child, so that a child never starts with a lock another thread held (nothing where processes
// do not fork).
void guardAcrossFork(void (*acquire)(), void (*release)());

}  // namespace qv::platform
