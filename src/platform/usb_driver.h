// What the USB transport needs from the instrument's USB driver, one implementation per platform:
// the driver's vendor interface class, its registry entries and pipe files on Windows
// (usb_windows_*.cpp); libusb-1.0 on Linux (usb_libusb_*.cpp). Three jobs: list the driver's
// interfaces, open and close the pipes of one, and move the bytes of one transfer within a
// deadline. The discovery rules, what counts as a reply, the printed message and the command
// reports above it are written once, in src/usb/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/deadline.h"

namespace qv::platform {

// An open pipe of an instrument: a pointer-sized value that the platform gives out and takes
// back (the address of its record of the pipe). kInvalidPipe is the value of no pipe.
using PipeHandle = std::intptr_t;
constexpr PipeHandle kInvalidPipe = -1;

// The driver tells the two pipes of an interface apart by the access they are opened with: the
// write pipe carries reports to the instrument, the read pipe its reports back.
enum class PipeAccess { Write, Read };

// The most bytes one transfer moves (one report).
constexpr std::uint32_t kMaxTransferBytes = 64;

// How long a transfer's cancel may take to be handed back by the driver once its deadline has
// passed. A transfer therefore returns at most this long after its deadline.
constexpr int kCancelCollectMs = 100;

// ---- Discovery ---------------------------------------------------------------------------------

// The present interfaces of the driver's interface class, listed once at construction (one
// pass over the bus or the device registry): a position names the same interface for the life
// of the set, and nothing is listed again for any call on it.
class UsbInterfaceSet {
  public:
    UsbInterfaceSet();
    ~UsbInterfaceSet();
    UsbInterfaceSet(const UsbInterfaceSet&) = delete;
    UsbInterfaceSet& operator=(const UsbInterfaceSet&) = delete;

    // False when the platform could not list the interfaces at all.
    bool ok() const;

    enum class Lookup {
        Found,        // `path` points to the terminated interface path
        NoInterface,  // nothing at that position
        NoDetail,     // an interface is there, but its path could not be read
    };

    // Looks up the interface at `position`. The path stays valid until the next call on this set
    // or its destruction.
    Lookup interfacePath(std::uint16_t position, const char** path);

    // Copies the device instance identifier of the device behind `interfacePath` (a path this
    // set returned) into `buffer`, terminated. False when it cannot be read or does not fit into
    // `capacity` bytes with its terminator.
    bool deviceInstanceId(const char* interfacePath, char* buffer, std::size_t capacity);

    // Opens the pipe file named `pipeName` below `interfacePath` for `access`. The write and the
    // read pipe opened from one set for one interface share what the platform holds for the
    // device (on Linux one device handle and one claim of its interface). Returns kInvalidPipe
    // when the pipe cannot be opened. Bounded by the platform's own open.
    PipeHandle openPipe(const char* interfacePath, const char* pipeName, PipeAccess access);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Pipes -------------------------------------------------------------------------------------

// Closes a pipe that openPipe returned, cancelling a transfer that is still with the driver.
// False when the platform reports a failed close; the handle is gone either way.
bool closePipe(PipeHandle pipe);

enum class TransferStatus {
    Ok,         // the transfer completed; `transferred` bytes moved
    Timeout,    // nothing completed by the deadline; the transfer was cancelled
    Gone,       // the pipe is gone: a closed handle, or a device that was removed
    EndOfPipe,  // the driver reports the end of the pipe's data
    Failed,     // any other failure
};

struct TransferResult {
    TransferStatus status = TransferStatus::Failed;
    std::uint32_t transferred = 0;  // bytes moved, when Ok
    // The platform's own number for a failure (a Win32 error code, or a libusb error code); 0
    // when Ok.
    long code = 0;
    // The driver took the transfer and later completed it with this failure, as opposed to
    // refusing it when it was started.
    bool failedAfterStart = false;
};

// One transfer on `pipe`: writes `length` bytes from `buffer` (access Write, the buffer is only
// read) or reads at most `length` bytes into it (access Read). `length` is at most
// kMaxTransferBytes, and `access` is the one the pipe was opened with. Returns by `deadline`, or
// at most kCancelCollectMs after it when a cancelled transfer has to be collected; the buffer is
// free on return whatever happened. A transfer the driver has not handed back even then stays
// with the pipe, whose later transfers fail until it comes back or the pipe is closed.
// Allocates nothing.
TransferResult transfer(PipeHandle pipe, PipeAccess access, std::uint8_t* buffer,
                        std::uint32_t length, const Deadline& deadline);

}  // namespace qv::platform
