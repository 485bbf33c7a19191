// Standard output on Windows. A pipe is written only when its free write quota (as the system
// reports it for the pipe's local end) takes the whole message, so a full pipe costs the message
// instead of a wait, and a pipe whose reader is gone fails the write; the pipe's mode, which the
// host shares, is left alone. Files, consoles and devices are written as they are. Windows has no
// SIGPIPE.
#include <windows.h>

#include "platform/standard_output.h"

namespace qv::platform {
namespace {

// The system's record of a pipe end (FilePipeLocalInformation), as ntdll returns it.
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

struct IoStatusBlock {
    union {
        LONG status;
        PVOID pointer;
    };
    ULONG_PTR information;
};

constexpr int kFilePipeLocalInformation = 24;
constexpr ULONG kPipeConnectedState = 3;

using QueryInformationFile = LONG(WINAPI*)(HANDLE, IoStatusBlock*, PVOID, ULONG, int);

// Whether the pipe takes `length` bytes now: connected, with that much room. False when that
// cannot be learned.
bool pipeTakes(HANDLE pipe, std::size_t length) {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return false;
    const auto query = reinterpret_cast<QueryInformationFile>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationFile")));
    if (query == nullptr) return false;
    PipeLocalInformation information{};
    IoStatusBlock status{};
    if (query(pipe, &status, &information, sizeof information, kFilePipeLocalInformation) != 0) {
        return false;
    }
    return information.namedPipeState == kPipeConnectedState &&
           information.writeQuotaAvailable >= length;
}

}  // namespace

bool printWithoutWaiting(const char* text, std::size_t length) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return false;
    if (::GetFileType(output) == FILE_TYPE_PIPE && !pipeTakes(output, length)) return false;
    DWORD written = 0;
    return ::WriteFile(output, text, static_cast<DWORD>(length), &written, nullptr) &&
           written == length;
}

}  // namespace qv::platform
