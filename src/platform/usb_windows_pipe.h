// The record behind a pipe handle on Windows, shared by the interface set (which opens pipes)
// and the transfers.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/usb_driver.h"

namespace qv::platform {

struct WindowsPipe;

// What the write pipe and the read pipe of one interface, opened from one set, share: the read
// pipe (while it is open), so that a write can tell which reads completed before it went out.
// Counted: the set and each pipe hold one reference.
struct WindowsInterfaceLink {
    std::atomic<int> references{1};
    WindowsPipe* reader = nullptr;
    // The last write's completion has been collected: reads found completed from then on are
    // handed over as after it.
    bool writeCompleted = true;
};

// A new link with one reference, or null when there is no memory for one.
WindowsInterfaceLink* newInterfaceLink();
void releaseInterfaceLink(WindowsInterfaceLink* link);

// One read kept pending: its own OVERLAPPED record, event and report buffer, so that the driver
// writes only into memory the pipe owns for as long as the read is pending.
struct PendingRead {
    OVERLAPPED overlapped{};
    HANDLE event = nullptr;  // manual-reset, signalled when the read completes
    bool active = false;     // started and not yet taken
    std::uint8_t buffer[kMaxTransferBytes] = {};
};

// One open pipe file with what its transfers need. Writes go through `writeBuffer`, so a write
// that the driver hands back late never touches the caller's memory.
struct WindowsPipe {
    HANDLE file = INVALID_HANDLE_VALUE;
    PipeAccess access = PipeAccess::Write;
    WindowsInterfaceLink* link = nullptr;

    // The write pipe's one transfer at a time.
    HANDLE writeEvent = nullptr;  // manual-reset, signalled when the write completes
    OVERLAPPED writeOverlapped{};
    bool writeOutstanding = false;  // a cancelled write the driver had not handed back yet
    std::uint8_t writeBuffer[kMaxTransferBytes] = {};

    // The read pipe's pending reads; `started` holds the indexes of the active ones in the
    // order they were started, which is the order a driver completes them in.
    PendingRead reads[kPendingReads];
    int started[kPendingReads] = {};
    int startedHead = 0;
    int startedCount = 0;
    DWORD lastStartError = ERROR_SUCCESS;  // why the last read could not be started

    ReadCompletionSink* sink = nullptr;  // where completed reads go
    int handed = 0;                      // completions handed over during the current awaitReads
};

inline WindowsPipe* windowsPipeOf(PipeHandle pipe) {
    return pipe == kInvalidPipe ? nullptr : reinterpret_cast<WindowsPipe*>(pipe);
}

// Opens the pipe file at `pipePath`, overlapped for either access; a read pipe's reads are
// pending on return and hand their completions to `sink`. `link` (may be null) ties the two
// pipes of one interface together; the pipe takes a reference of its own. kInvalidPipe on
// failure, and then `failure` (may be null) says why.
PipeHandle openWindowsPipe(const char* pipePath, PipeAccess access, WindowsInterfaceLink* link,
                           ReadCompletionSink* sink,
                           UsbInterfaceSet::OpenFailure* failure = nullptr);

// What CreateFile's error code on a pipe file means for the caller. Only the named-pipe stand-in
// of the tests has given these; what the instrument's own driver answers is unverified.
UsbInterfaceSet::Refusal refusalOfCreateFileError(unsigned long error);

}  // namespace qv::platform
