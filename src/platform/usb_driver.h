// What the USB transport needs from the instrument's USB driver, one implementation per platform:
// the driver's vendor interface class, its registry entries and pipe files on Windows
// (usb_windows.cpp); libusb-1.0 on Linux (usb_libusb.cpp). The discovery rules, the pipe
// transfer sequence and the command reports above it are written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qv::platform {

// ---- Discovery ---------------------------------------------------------------------------------

// The present interfaces of the driver's interface class, listed once at construction: a
// position names the same interface for the life of the set.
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

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Pipes -------------------------------------------------------------------------------------

// An open pipe of an instrument. Fits a pointer-sized integer on both platforms; -1 is the
// value of a pipe that is not open.
using PipeHandle = std::intptr_t;
constexpr PipeHandle kInvalidPipe = -1;

// The driver tells the two pipes of an interface apart by the access they are opened with.
enum class PipeAccess { Write, Read };

// Opens the pipe file `pipePath` (interface path followed by the pipe name). The write pipe does
// its transfers one at a time; the read pipe's transfers can be waited for with a time limit.
// Returns kInvalidPipe on failure.
PipeHandle openPipe(const char* pipePath, PipeAccess access);

// Closes a pipe that openPipe returned. False when the platform reports a failed close; the
// handle is gone either way.
bool closePipe(PipeHandle pipe);

// The calling thread's last error of a pipe operation, as far as the transport needs to tell it
// apart. `code` is the platform's own number: a Win32 error code, or a libusb error code.
struct PipeError {
    enum class Kind {
        InvalidHandle,  // the pipe is gone: a closed handle or a device that was removed
        EndOfFile,      // the driver reports the end of the pipe's data
        Pending,        // the transfer was started and has not completed yet
        Other,
    };
    Kind kind;
    long code;
};
PipeError lastPipeError();

// Puts back an error that lastPipeError() returned, after calls that may have replaced it.
void restoreLastPipeError(const PipeError& error);

// One transfer on a pipe, with the completion signal that its waits use. It lives on the
// caller's stack for the length of one read or write: it allocates no memory, and it must not be
// destroyed while its transfer is still running (finish with waitForIt after cancel ensures
// that).
class PipeTransfer {
  public:
    explicit PipeTransfer(PipeHandle pipe);
    ~PipeTransfer();  // releases the completion signal; keeps the thread's last pipe error
    PipeTransfer(const PipeTransfer&) = delete;
    PipeTransfer& operator=(const PipeTransfer&) = delete;

    // Start a read into `buffer` or a write of `data`. True when the transfer completed at once,
    // with `*transferred` the bytes moved. Otherwise false, and lastPipeError() says whether it
    // is Pending or failed.
    bool startRead(std::uint8_t* buffer, std::uint32_t length, std::uint32_t* transferred);
    bool startWrite(const std::uint8_t* data, std::uint32_t length, std::uint32_t* transferred);

    // Waits at most timeoutMs for a pending transfer to complete. False when it did not.
    bool waitCompleted(int timeoutMs);

    // The outcome of a transfer that completed (waitForIt false), or, after cancel(), of one
    // that may still be finishing (waitForIt true: waits until the transfer no longer uses the
    // buffer). True with `*transferred` set when it succeeded; false with lastPipeError() set
    // when it failed.
    bool finish(std::uint32_t* transferred, bool waitForIt);

    // Asks the driver to cancel the pipe's outstanding transfer.
    void cancel();

    // Room for each platform's record of one transfer (an event and an overlapped record on
    // Windows, a pipe reference and the caller's buffer on Linux).
    static constexpr std::size_t kStateSize = 64;

  private:
    PipeHandle pipe_;
    alignas(std::max_align_t) unsigned char state_[kStateSize];
};

}  // namespace qv::platform
