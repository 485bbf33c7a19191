// The instrument's pipes on Windows: files below the interface path, each opened for overlapped
// I/O, all on the caller's thread.
//
// The read pipe keeps kPendingReads overlapped ReadFiles pending from its open until its close,
// each with its own OVERLAPPED record, event and report buffer. A driver completes the reads of
// one file in the order they were started, so completions are taken in that order: a read whose
// event is signalled is taken with GetOverlappedResult (no waiting), handed to the pipe's sink,
// and started again at once. The event is tested with a zero wait rather than by looking at the
// record, which also lets the system finish a completion it has not written into the record yet.
// Waiting for a report waits for the oldest pending read, at most until the deadline; a read is
// never cancelled there. Only closePipe cancels them. The two pipes are two handles with no common
// order, so a read counts as after the interface's write only when it was found completed after
// the write's completion had been collected (every read completed by then is collected first).
//
// A write is one transfer at a time through the pipe's own buffer. One still pending at its
// deadline is cancelled (CancelIoEx, that write only) and collected with a wait of at most
// kCancelCollectMs; one the driver has not handed back by then stays with its pipe, whose later
// writes fail until it has come back.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/usb_windows_pipe.h"

namespace qv::platform {
namespace {

TransferStatus statusOf(DWORD error) {
    return error == ERROR_INVALID_HANDLE ? TransferStatus::Gone : TransferStatus::Failed;
}

TransferResult failure(DWORD error, bool afterStart) {
    TransferResult result;
    result.status = statusOf(error);
    result.code = static_cast<long>(error);
    result.failedAfterStart = afterStart;
    return result;
}

TransferResult timedOut() {
    TransferResult result;
    result.status = TransferStatus::Timeout;
    result.code = WAIT_TIMEOUT;
    return result;
}

bool signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

WindowsPipe* pipeFor(PipeHandle handle, PipeAccess access) {
    WindowsPipe* pipe = windowsPipeOf(handle);
    return pipe != nullptr && pipe->access == access ? pipe : nullptr;
}

// ---- Reads ----

bool startRead(WindowsPipe& pipe, int index) {
    PendingRead& read = pipe.reads[index];
    read.overlapped = OVERLAPPED{};
    read.overlapped.hEvent = read.event;
    // A read that completes at once still signals its event and fills its record (the file's
    // completion mode is left as it is), so it is taken like one that was pending.
    if (!ReadFile(pipe.file, read.buffer, kMaxTransferBytes, nullptr, &read.overlapped)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            pipe.lastStartError = error;
            return false;
        }
    }
    read.active = true;
    pipe.started[(pipe.startedHead + pipe.startedCount) % kPendingReads] = index;
    ++pipe.startedCount;
    return true;
}

// Starts every read that is not pending: at open, and after a failed completion was taken.
void startIdleReads(WindowsPipe& pipe) {
    for (int i = 0; i < kPendingReads; ++i) {
        if (!pipe.reads[i].active && !startRead(pipe, i)) return;
    }
}

void handOver(WindowsPipe& pipe, const PendingRead& read, bool ok, DWORD moved, DWORD error) {
    CompletedRead completed;
    if (ok) {
        completed.length = moved;
        completed.bytes = read.buffer;
    } else {
        completed.status = statusOf(error);
        completed.code = static_cast<long>(error);
    }
    completed.afterWrite = pipe.link == nullptr || pipe.link->writeCompleted;
    ++pipe.handed;
    if (pipe.sink != nullptr) pipe.sink->readCompleted(completed);
}

// Hands over, oldest first, every read that has completed by now, and starts each good one again.
void collectCompleted(WindowsPipe& pipe) {
    while (pipe.startedCount > 0) {
        const int index = pipe.started[pipe.startedHead];
        PendingRead& read = pipe.reads[index];
        if (!signalled(read.event)) return;
        DWORD moved = 0;
        const bool ok = GetOverlappedResult(pipe.file, &read.overlapped, &moved, FALSE) != 0;
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (!ok && error == ERROR_IO_INCOMPLETE) return;
        pipe.startedHead = (pipe.startedHead + 1) % kPendingReads;
        --pipe.startedCount;
        read.active = false;
        // Only closePipe cancels a read. One ended otherwise (its thread exited, the file was
        // closed under it) brought no report: it is started again, not reported.
        if (!ok && error == ERROR_OPERATION_ABORTED) {
            startRead(pipe, index);
            continue;
        }
        handOver(pipe, read, ok, moved, error);
        // A failed read is started again only at the next awaitReads, so a pipe that keeps
        // failing does not fill the queue with its failures.
        if (ok) startRead(pipe, index);
    }
}

// ---- Writes ----

// Whether the driver has handed back the pipe's last cancelled write by now.
bool settled(WindowsPipe& pipe) {
    if (!pipe.writeOutstanding) return true;
    if (!signalled(pipe.writeEvent)) return false;
    pipe.writeOutstanding = false;
    return true;
}

TransferResult written(WindowsPipe& pipe) {
    DWORD moved = 0;
    if (!GetOverlappedResult(pipe.file, &pipe.writeOverlapped, &moved, FALSE)) {
        return failure(GetLastError(), true);
    }
    TransferResult result;
    result.status = TransferStatus::Ok;
    result.transferred = moved;
    return result;
}

// From the write's start until its completion is collected, reads found completed came before
// it completed.
void writeStarting(WindowsPipe& writePipe) {
    if (writePipe.link != nullptr) writePipe.link->writeCompleted = false;
}

// The write's completion (or its failure) was collected: what the read pipe has completed by now
// is handed over as before it, and what it completes later as after it.
void writeCollected(WindowsPipe& writePipe) {
    WindowsInterfaceLink* link = writePipe.link;
    if (link == nullptr) return;
    if (link->reader != nullptr) collectCompleted(*link->reader);
    link->writeCompleted = true;
}

TransferResult collectedWrite(WindowsPipe& pipe, const TransferResult& result) {
    writeCollected(pipe);
    return result;
}

// ---- The record ----

void closeEvents(WindowsPipe& pipe) {
    if (pipe.writeEvent != nullptr) CloseHandle(pipe.writeEvent);
    for (PendingRead& read : pipe.reads) {
        if (read.event != nullptr) CloseHandle(read.event);
    }
}

bool createEvents(WindowsPipe& pipe) {
    if (pipe.access == PipeAccess::Write) {
        pipe.writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        return pipe.writeEvent != nullptr;
    }
    for (PendingRead& read : pipe.reads) {
        read.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (read.event == nullptr) return false;
    }
    return true;
}

// Cancels the read pipe's pending reads and waits for the driver to hand them back, within
// kCancelCollectMs for all of them together. True when every one came back.
bool collectCancelledReads(WindowsPipe& pipe) {
    if (pipe.startedCount == 0) return true;
    // Each read by its own record: what else may be pending on the file is not this pipe's to
    // cancel.
    for (PendingRead& read : pipe.reads) {
        if (read.active) CancelIoEx(pipe.file, &read.overlapped);
    }
    const std::int64_t end = monotonicMillis() + kCancelCollectMs;
    for (PendingRead& read : pipe.reads) {
        if (!read.active) continue;
        const std::int64_t left = std::max<std::int64_t>(0, end - monotonicMillis());
        if (WaitForSingleObject(read.event, static_cast<DWORD>(left)) != WAIT_OBJECT_0) {
            return false;
        }
        read.active = false;
    }
    pipe.startedCount = 0;
    return true;
}

}  // namespace

WindowsInterfaceLink* newInterfaceLink() { return new (std::nothrow) WindowsInterfaceLink; }

void releaseInterfaceLink(WindowsInterfaceLink* link) {
    if (link != nullptr && link->references.fetch_sub(1) == 1) delete link;
}

UsbInterfaceSet::Refusal refusalOfCreateFileError(unsigned long error) {
    using Refusal = UsbInterfaceSet::Refusal;
    switch (error) {
        case ERROR_ACCESS_DENIED:
            return Refusal::Denied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_PIPE_BUSY:  // every instance of a named pipe is taken
            return Refusal::InUse;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return Refusal::NotFound;
        case ERROR_DEVICE_NOT_CONNECTED:
            return Refusal::Gone;
        default:
            return Refusal::Failed;
    }
}

PipeHandle openWindowsPipe(const char* pipePath, PipeAccess access, WindowsInterfaceLink* link,
                           ReadCompletionSink* sink, UsbInterfaceSet::OpenFailure* failure) {
    const bool write = access == PipeAccess::Write;
    const HANDLE file = CreateFileA(pipePath, write ? GENERIC_WRITE : GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (failure != nullptr) {
            const DWORD error = GetLastError();
            failure->refusal = refusalOfCreateFileError(error);
            failure->code = static_cast<long>(error);
        }
        return kInvalidPipe;
    }
    // Whatever fails from here on is no cause a user can act on.
    if (failure != nullptr) failure->refusal = UsbInterfaceSet::Refusal::Failed;
    auto* pipe = new (std::nothrow) WindowsPipe;
    if (pipe == nullptr) {
        CloseHandle(file);
        return kInvalidPipe;
    }
    pipe->file = file;
    pipe->access = access;
    if (!write) pipe->sink = sink;
    if (!createEvents(*pipe)) {
        closeEvents(*pipe);
        CloseHandle(file);
        delete pipe;
        return kInvalidPipe;
    }
    if (!write) {
        startIdleReads(*pipe);
        // A read pipe none of whose reads can be started is of no use.
        if (pipe->startedCount == 0) {
            CloseHandle(file);
            closeEvents(*pipe);
            delete pipe;
            return kInvalidPipe;
        }
    }
    if (link != nullptr) {
        link->references.fetch_add(1);
        pipe->link = link;
        if (!write) {
            link->reader = pipe;
            link->writeCompleted = true;
        }
    }
    if (failure != nullptr) failure->refusal = UsbInterfaceSet::Refusal::None;
    return reinterpret_cast<PipeHandle>(pipe);
}

bool closePipe(PipeHandle handle) {
    WindowsPipe* pipe = windowsPipeOf(handle);
    if (pipe == nullptr) return false;
    if (pipe->link != nullptr) {
        if (pipe->link->reader == pipe) pipe->link->reader = nullptr;
        releaseInterfaceLink(pipe->link);
        pipe->link = nullptr;
    }
    pipe->sink = nullptr;
    bool handedBack = true;
    if (pipe->access == PipeAccess::Write) {
        if (pipe->writeOutstanding) {
            CancelIoEx(pipe->file, &pipe->writeOverlapped);
            WaitForSingleObject(pipe->writeEvent, kCancelCollectMs);
        }
        handedBack = settled(*pipe);
    } else {
        handedBack = collectCancelledReads(*pipe);
    }
    const bool closed = CloseHandle(pipe->file) != 0;
    // A transfer the driver still holds may yet complete into the record, so the record (and
    // its events) are left to it rather than freed under it.
    if (!handedBack) return closed;
    closeEvents(*pipe);
    delete pipe;
    return closed;
}

TransferResult writeReport(PipeHandle handle, const std::uint8_t* data, std::uint32_t length,
                           const Deadline& deadline) {
    WindowsPipe* pipe = pipeFor(handle, PipeAccess::Write);
    if (pipe == nullptr) return failure(ERROR_INVALID_HANDLE, false);
    if (!settled(*pipe)) return failure(ERROR_BUSY, false);
    if (length > kMaxTransferBytes) return failure(ERROR_INVALID_PARAMETER, false);
    const int left = deadline.remainingMs();
    if (left == 0) return timedOut();

    if (length > 0) std::memcpy(pipe->writeBuffer, data, length);
    writeStarting(*pipe);
    pipe->writeOverlapped = OVERLAPPED{};
    pipe->writeOverlapped.hEvent = pipe->writeEvent;
    if (WriteFile(pipe->file, pipe->writeBuffer, length, nullptr, &pipe->writeOverlapped)) {
        return collectedWrite(*pipe, written(*pipe));
    }
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return collectedWrite(*pipe, failure(error, false));
    if (WaitForSingleObject(pipe->writeEvent, static_cast<DWORD>(left)) == WAIT_OBJECT_0) {
        return collectedWrite(*pipe, written(*pipe));
    }
    CancelIoEx(pipe->file, &pipe->writeOverlapped);
    if (WaitForSingleObject(pipe->writeEvent, kCancelCollectMs) != WAIT_OBJECT_0) {
        pipe->writeOutstanding = true;
        return collectedWrite(*pipe, timedOut());
    }
    // It may have completed as the deadline passed; a cancelled one is a time-out.
    const TransferResult result = written(*pipe);
    return collectedWrite(*pipe, result.status == TransferStatus::Ok ? result : timedOut());
}

TransferResult awaitReads(PipeHandle handle, const Deadline& deadline) {
    WindowsPipe* pipe = pipeFor(handle, PipeAccess::Read);
    if (pipe == nullptr) return failure(ERROR_INVALID_HANDLE, false);
    startIdleReads(*pipe);
    pipe->handed = 0;
    collectCompleted(*pipe);
    while (pipe->handed == 0) {
        // Nothing pending, nothing to wait for: the reads could not be started again.
        if (pipe->startedCount == 0) return failure(pipe->lastStartError, false);
        const int left = deadline.remainingMs();
        if (left == 0) return timedOut();
        const PendingRead& oldest = pipe->reads[pipe->started[pipe->startedHead]];
        if (WaitForSingleObject(oldest.event, static_cast<DWORD>(left)) != WAIT_OBJECT_0) {
            return timedOut();
        }
        collectCompleted(*pipe);
    }
    TransferResult result;
    result.status = TransferStatus::Ok;
    return result;
}

// The driver's pipe files say nothing of the endpoint's polling: the longest interval served is
// assumed, which keeps the bounds for any endpoint the transport serves.
int pollIntervalMs(PipeHandle handle) {
    return windowsPipeOf(handle) == nullptr ? -1 : kLongestPollMs;
}

}  // namespace qv::platform
