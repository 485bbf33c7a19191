// Where the wire trace's lines go, one implementation per platform. Nothing here waits on the
// reader: a line the sink cannot take at once is refused whole, and a pipe whose reader went away
// raises no signal in the host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::platform {

struct TraceSink {
    std::intptr_t handle = -1;  // a descriptor or a Windows HANDLE; -1 when there is none
    int kind = 0;               // how the platform writes to it, chosen when it was opened
    bool owned = false;         // closed by closeTraceSink
};

// The process's standard error, reached so that writes to it never wait (the host's own use of
// standard error is left as it is). False when standard error cannot be reached.
bool openStandardErrorSink(TraceSink* sink);

// The file, FIFO or device at path, opened for appending without waiting for a reader and not
// inherited by child processes. On failure fills `why` with a short reason.
bool openTraceFile(const char* path, TraceSink* sink, char* why, std::size_t whyCapacity);

// Writes all `length` bytes or none (lines are at most 4096 bytes, which a pipe takes whole).
// False when the sink could not take them now, or its reader is gone.
bool writeTraceLine(const TraceSink& sink, const char* data, std::size_t length);

void closeTraceSink(TraceSink* sink);

}  // namespace qv::platform
