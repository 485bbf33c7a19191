// What the USB transport needs from the instrument's USB driver, one implementation per platform:
// the driver's vendor interface class, its registry entries and pipe files on Windows
// (usb_windows_*.cpp); libusb-1.0 on Linux (usb_libusb_*.cpp). Three jobs: list the driver's
// interfaces, open and close the pipes of one, and move reports: a bounded write on the write
// pipe, and reads kept pending on the read pipe from its open until its close, whose completions
// are handed, in the order the platform observed them, to a sink the transport gives at the
// open. The discovery rules, the queue of completed reads and what counts as a reply (one set of
// completion rules for every platform), the printed message and the command reports above it
// are written once, in src/usb/.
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

enum class TransferStatus {
    Ok,       // the transfer completed; `transferred` bytes moved
    Timeout,  // nothing completed by the deadline (a write was cancelled; reads stay pending)
    Gone,     // the pipe is gone: a closed handle, or a device that was removed
    Failed,   // any other failure, the driver's end of the pipe's data included
};

// The most bytes one transfer moves (one report).
constexpr std::uint32_t kMaxTransferBytes = 64;

// How long a cancelled transfer may take to be handed back by the driver: a write cancelled at
// its deadline, and the pending reads cancelled by closePipe. A write therefore returns at most
// this long after its deadline, and a close within this bound.
constexpr int kCancelCollectMs = 100;

// The read pipe keeps this many reads of one report each (kMaxTransferBytes) pending from
// openPipe until closePipe; one that completed with a report is started again as soon as the
// platform observes its completion, which happens only while a call waits on the pipe (a
// transfer or awaitReads): while the host is idle, the host controller stops asking the device
// once all of them have completed. More than one, so a report right behind another (the second
// of a reply sent in two, a report the instrument sent unasked) is fetched while the first is
// being taken, and a polled endpoint hands over a few reports queued while the host was idle,
// one a polling tick.
constexpr int kPendingReads = 4;

// The longest polling interval of an interrupt endpoint that the transport serves within its
// stated bounds; the transport refuses to open an instrument with a slower endpoint.
constexpr int kLongestPollMs = 64;

// One read the driver handed back, as the platform hands it to the pipe's sink.
struct CompletedRead {
    // Ok, or the failure it completed with (Gone for a device that was removed, Failed else).
    TransferStatus status = TransferStatus::Ok;
    long code = 0;             // the platform's number for a failure; 0 when Ok
    std::uint32_t length = 0;  // when Ok: the report's full length, which can exceed 64 bytes
    const std::uint8_t* bytes = nullptr;  // when Ok: min(length, kMaxTransferBytes) bytes
    // The platform observed this completion after the interface's last write had completed
    // (false: before that, or while the write was still with the driver). Linux sees one order
    // across both endpoints (one event context per device); Windows has a handle for each pipe
    // and can only tell what it found completed when it collected the write's completion.
    bool afterWrite = true;
};

// Where a read pipe hands each completion, in the order the platform observed them: the
// transport's report queue. Called on the thread of the call that observes it, inside a
// transfer or awaitReads on one of the interface's pipes, never after closePipe.
class ReadCompletionSink {
  public:
    virtual void readCompleted(const CompletedRead& read) = 0;

  protected:
    ~ReadCompletionSink() = default;
};

// ---- Discovery ---------------------------------------------------------------------------------

// The present interfaces of the driver's interface class, listed once at construction (one
// pass over the bus or the device registry): a position names the same interface for the life
// of the set, and nothing is listed again for any call on it. Each call takes the position.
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
    // or its destruction. Windows: the interface path the pipe files are named below. Linux: the
    // empty text, since libusb opens a device by its place in the listing and has no path.
    Lookup interfacePath(std::uint16_t position, const char** path);

    // Copies the device instance identifier of the interface at `position` into `buffer`,
    // terminated: what the match table's entries are looked for in. Windows: the registry's
    // "DeviceInstance" value, read at each call. Linux: "USB\VID_xxxx&PID_xxxx" spelled from the
    // device descriptor read by the listing. False when it cannot be read or does not fit into
    // `capacity` bytes with its terminator.
    bool deviceInstanceId(std::uint16_t position, char* buffer, std::size_t capacity);

    // Why an open gave no pipe, as the platform found it.
    enum class Refusal {
        None,      // the pipe opened
        NotFound,  // no interface at the position, or no such pipe below it
        Denied,    // this user may not open the device (Linux: its node under /dev/bus/usb)
        InUse,     // another program, or another open in this one, holds the interface
        Gone,      // the device went away during the open
        Failed,    // any other failure
    };
    struct OpenFailure {
        Refusal refusal = Refusal::None;
        long code = 0;       // the platform's own number: a libusb error code, a Win32 error code
        char node[64] = {};  // Linux: the device node, "/dev/bus/usb/001/004"; empty on Windows
    };

    // Opens the pipe of the interface at `position` for `access`. `pipeName` is the driver's
    // name of the pipe below the interface path (Windows opens that file; libusb addresses the
    // interface's endpoints, found in its descriptors, and needs no name). The write and the
    // read pipe of one interface opened from one set share what the platform holds for the
    // device (on Linux one device handle, one claim of its interface and one event context).
    // A read pipe's reads are pending when this returns, and hand their completions to `sink`
    // (unused for a write pipe; it must outlive the pipe). Returns kInvalidPipe when the pipe
    // cannot be opened, and then says why in `failure` (may be null). Bounded by the platform's
    // own open.
    PipeHandle openPipe(std::uint16_t position, const char* pipeName, PipeAccess access,
                        ReadCompletionSink* sink, OpenFailure* failure);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Pipes -------------------------------------------------------------------------------------

// Closes a pipe that openPipe returned. A read pipe's pending reads, and a write still with the
// driver, are cancelled and collected within kCancelCollectMs; nothing is leaked, and once the
// device's last pipe is closed its files are closed. False when the platform reports a failed
// close; the handle is gone either way.
bool closePipe(PipeHandle pipe);

struct TransferResult {
    TransferStatus status = TransferStatus::Failed;
    // When Ok: bytes moved. For a read, the report's full length, which can exceed the bytes
    // copied, so that a report longer than asked can be told.
    std::uint32_t transferred = 0;
    // The platform's own number for a failure (a Win32 error code, or a libusb error code); 0
    // when Ok.
    long code = 0;
    // The driver took the transfer and later completed it with this failure, as opposed to
    // refusing it when it was started.
    bool failedAfterStart = false;
    // Reads: completions were dropped since the last take, because the queue was full.
    bool overflowed = false;
    // Reads: this report was handed over before the interface's last write completed (see
    // CompletedRead::afterWrite), so it cannot be the instrument's answer to that write.
    bool completedBeforeWrite = false;
    // Reads: another completion had been handed over too when this one was taken, and waits to
    // be taken next. A reply followed at once by another report cannot be told from that
    // report's answer.
    bool anotherCompleted = false;
};

// Writes one report of `length` bytes (at most kMaxTransferBytes) from `data` on a pipe opened
// for writing, within `deadline`; `data` is only read, and free on return. A write still pending
// at the deadline is cancelled and collected within kCancelCollectMs; one the driver has not
// handed back even then stays with the pipe, whose later writes fail until it comes back or the
// pipe is closed. Allocates nothing.
TransferResult writeReport(PipeHandle pipe, const std::uint8_t* data, std::uint32_t length,
                           const Deadline& deadline);

// Starts again the reads of a pipe opened for reading that are not pending (a failed one is
// left until this call, so an endpoint that keeps failing does not flood the sink), then hands
// every read that has completed by now to the pipe's sink, oldest first; when none has, waits
// for one until `deadline` (0 ms: no wait). Ok when at least one was handed over; Timeout when
// none was by the deadline (no read is cancelled); Gone or Failed, without waiting, when no read
// is pending and none could be started. Each pipe hands over only its own, whatever other
// threads and instances do meanwhile. Allocates nothing.
TransferResult awaitReads(PipeHandle pipe, const Deadline& deadline);

// The polling interval of the pipe's endpoint in milliseconds, rounded up: how long the host
// controller may take to ask the device again for a report (read pipe) or to hand it one (write
// pipe). 0 for a bulk endpoint, which is asked as soon as a transfer is pending. Linux: from the
// endpoint descriptor, decoded by the device's speed (bInterval milliseconds at low and full
// speed, 2^(bInterval-1) x 125 us at high speed and above). Windows: the driver's pipe files
// give none, so kLongestPollMs is assumed. -1 for an invalid handle.
int pollIntervalMs(PipeHandle pipe);

}  // namespace qv::platform
