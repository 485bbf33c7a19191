// The record behind a pipe handle on Windows, shared by the interface set (which opens pipes)
// and the transfers.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/usb_driver.h"

namespace qv::platform {

// One open pipe file with what its transfers need. Reads and writes go through `bounce`, so a
// transfer that the driver hands back late never touches the caller's memory.
struct WindowsPipe {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;  // manual-reset, signalled when the transfer completes
    OVERLAPPED overlapped{};
    bool outstanding = false;  // a cancelled transfer the driver had not handed back yet
    std::uint8_t bounce[kMaxTransferBytes] = {};
};

inline WindowsPipe* windowsPipeOf(PipeHandle pipe) {
    return pipe == kInvalidPipe ? nullptr : reinterpret_cast<WindowsPipe*>(pipe);
}

// Opens the pipe file at `pipePath`, overlapped for either access. kInvalidPipe on failure.
PipeHandle openWindowsPipe(const char* pipePath, PipeAccess access);

}  // namespace qv::platform
