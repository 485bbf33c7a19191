// The instrument's pipes on Windows: files below the interface path, each opened for overlapped
// I/O, so that every read and every write is waited for within its deadline. A transfer still
// pending at the deadline is cancelled (CancelIoEx, that transfer only) and collected with a
// wait of at most kCancelCollectMs; one the driver has not handed back by then stays with its
// pipe, whose record it may still write into, and the pipe's next transfers fail until it has
// come back.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/usb_windows_pipe.h"

namespace qv::platform {
namespace {

TransferResult failure(DWORD error, bool afterStart) {
    TransferResult result;
    switch (error) {
        case ERROR_HANDLE_EOF:
            result.status = TransferStatus::EndOfPipe;
            break;
        case ERROR_INVALID_HANDLE:
            result.status = TransferStatus::Gone;
            break;
        default:
            result.status = TransferStatus::Failed;
            break;
    }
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

// Whether the driver has handed back the pipe's last cancelled transfer by now.
bool settled(WindowsPipe& pipe) {
    if (!pipe.outstanding) return true;
    if (WaitForSingleObject(pipe.event, 0) != WAIT_OBJECT_0) return false;
    pipe.outstanding = false;
    return true;
}

// The outcome of the pipe's completed transfer.
TransferResult finished(WindowsPipe& pipe, bool read, std::uint8_t* buffer, std::uint32_t length) {
    DWORD moved = 0;
    if (!GetOverlappedResult(pipe.file, &pipe.overlapped, &moved, FALSE)) {
        return failure(GetLastError(), true);
    }
    TransferResult result;
    result.status = TransferStatus::Ok;
    result.transferred = std::min<std::uint32_t>(moved, length);
    if (read) std::memcpy(buffer, pipe.bounce, result.transferred);
    return result;
}

}  // namespace

PipeHandle openWindowsPipe(const char* pipePath, PipeAccess access) {
    const bool write = access == PipeAccess::Write;
    const HANDLE file = CreateFileA(pipePath, write ? GENERIC_WRITE : GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kInvalidPipe;
    auto* pipe = new (std::nothrow) WindowsPipe;
    const HANDLE event = pipe != nullptr ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (event == nullptr) {
        delete pipe;
        CloseHandle(file);
        return kInvalidPipe;
    }
    pipe->file = file;
    pipe->event = event;
    return reinterpret_cast<PipeHandle>(pipe);
}

bool closePipe(PipeHandle handle) {
    WindowsPipe* pipe = windowsPipeOf(handle);
    if (pipe == nullptr) return false;
    if (pipe->outstanding) {
        CancelIoEx(pipe->file, &pipe->overlapped);
        WaitForSingleObject(pipe->event, kCancelCollectMs);
    }
    const bool closed = CloseHandle(pipe->file) != 0;
    // A transfer the driver still holds may yet complete into the record: it is left to it.
    if (!settled(*pipe)) return closed;
    CloseHandle(pipe->event);
    delete pipe;
    return closed;
}

TransferResult transfer(PipeHandle handle, PipeAccess access, std::uint8_t* buffer,
                        std::uint32_t length, const Deadline& deadline) {
    WindowsPipe* pipe = windowsPipeOf(handle);
    if (pipe == nullptr) return failure(ERROR_INVALID_HANDLE, false);
    if (!settled(*pipe)) return failure(ERROR_BUSY, false);
    if (length > kMaxTransferBytes) return failure(ERROR_INVALID_PARAMETER, false);
    const int left = deadline.remainingMs();
    if (left == 0) return timedOut();

    const bool read = access == PipeAccess::Read;
    if (!read && length > 0) std::memcpy(pipe->bounce, buffer, length);
    ResetEvent(pipe->event);
    pipe->overlapped = OVERLAPPED{};
    pipe->overlapped.hEvent = pipe->event;
    const BOOL done = read
                          ? ReadFile(pipe->file, pipe->bounce, length, nullptr, &pipe->overlapped)
                          : WriteFile(pipe->file, pipe->bounce, length, nullptr, &pipe->overlapped);
    if (done) return finished(*pipe, read, buffer, length);
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) return failure(error, false);
    if (WaitForSingleObject(pipe->event, static_cast<DWORD>(left)) == WAIT_OBJECT_0) {
        return finished(*pipe, read, buffer, length);
    }
    CancelIoEx(pipe->file, &pipe->overlapped);
    if (WaitForSingleObject(pipe->event, kCancelCollectMs) != WAIT_OBJECT_0) {
        pipe->outstanding = true;
        return timedOut();
    }
    // It may have completed as the deadline passed; a cancelled one is a time-out.
    const TransferResult result = finished(*pipe, read, buffer, length);
    return result.status == TransferStatus::Ok ? result : timedOut();
}

}  // namespace qv::platform
