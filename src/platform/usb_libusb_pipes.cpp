// The instrument's pipes on Linux, with libusb-1.0.
//
// The write pipe is OUT endpoint 0x01 and the read pipe IN endpoint 0x81 of interface 0, each
// bulk or interrupt as its descriptor says. Both pipes of a device opened from one interface set
// share one device handle, which claims the interface (detaching a kernel driver if one is
// bound) while either pipe is open, and the set's libusb context, whose events only the owning
// instance's thread handles. A pipe handle is the address of its record.
//
// A write is one libusb transfer with libusb's own time-out, the time left to the deadline; the
// calling thread handles the context's events until it completes, and a cancelled one for at
// most kCancelCollectMs more. The read pipe keeps kPendingReads transfers submitted from its open
// until its close, without a time-out: a completed one is handed to the pipe's sink and
// submitted again at once, a failed one at the next awaitReads. Both endpoints' completions come
// back through one event context, in the order usbfs reaps them, so a read handed over before
// the write's callback ran completed before the write did. A vanished device
// (LIBUSB_ERROR_NO_DEVICE) is Gone.
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/usb_libusb_shared.h"

namespace qv::platform {
namespace {

constexpr unsigned char kWriteEndpoint = 0x01;
constexpr unsigned char kReadEndpoint = 0x81;

struct TransferFree {
    void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};
using TransferPtr = std::unique_ptr<libusb_transfer, TransferFree>;

struct ConfigFree {
    void operator()(libusb_config_descriptor* config) const {
        libusb_free_config_descriptor(config);
    }
};

// Room for one report in whole packets, so a read never overflows on a report that fits.
std::uint32_t bufferSizeFor(const Endpoint& endpoint) {
    return (kMaxTransferBytes + endpoint.maxPacket - 1) / endpoint.maxPacket * endpoint.maxPacket;
}

struct PipeBase : OrphanedPipe {
    std::shared_ptr<OpenDevice> device;
    bool forReading = false;
};

struct WritePipe : PipeBase {
    TransferPtr transfer;
    std::unique_ptr<std::uint8_t[]> bounce;  // a late completion never touches the caller's data
    // Set by the completion callback, which runs on this instance's thread while it handles the
    // context's events; libusb's event loop reads it too.
    int completed = 1;
    bool inFlight = false;  // submitted and not yet collected
};

struct ReadPipe;

struct PendingRead {
    ReadPipe* pipe = nullptr;
    TransferPtr transfer;
    std::unique_ptr<std::uint8_t[]> buffer;
    bool active = false;  // submitted and not yet handed back
};

struct ReadPipe : PipeBase {
    std::array<PendingRead, kPendingReads> reads;
    ReadCompletionSink* sink = nullptr;
    int handed = 0;  // completions handed to the sink during the current awaitReads
    bool closing = false;
    bool gone = false;
    int active = 0;   // reads submitted and not yet handed back
    int arrived = 0;  // set by a callback, for libusb's wait
};

PipeBase* pipeOf(PipeHandle handle) {
    return handle == kInvalidPipe ? nullptr : reinterpret_cast<PipeBase*>(handle);
}

libusb_context* contextOf(const PipeBase& pipe) { return pipe.device->context->context; }

// Handles the device's events once, for at most `waitMs` (0: only what is ready now), returning
// early when `*done` is set.
void handleEvents(const PipeBase& pipe, int waitMs, int* done) {
    timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
    libusb_handle_events_timeout_completed(contextOf(pipe), &limit, done);
}

TransferStatus statusOfError(int libusbError) {
    return libusbError == LIBUSB_ERROR_NO_DEVICE ? TransferStatus::Gone : TransferStatus::Failed;
}

TransferResult refused(TransferStatus status, int code) {
    TransferResult result;
    result.status = status;
    result.code = code;
    return result;
}

TransferResult refusedWith(int libusbError) {
    return refused(statusOfError(libusbError), libusbError);
}

// The libusb error code of a transfer that completed without success.
long codeOf(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_TIMED_OUT:
        case LIBUSB_TRANSFER_CANCELLED:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_COMPLETED:
            return 0;
        case LIBUSB_TRANSFER_ERROR:
            break;
    }
    return LIBUSB_ERROR_IO;
}

// ---- Writes ----

void LIBUSB_CALL onWriteDone(libusb_transfer* transfer) {
    auto* pipe = static_cast<WritePipe*>(transfer->user_data);
    pipe->completed = 1;
    if (pipe->device) pipe->device->writeCompleted = true;
}

bool handleWriteUntil(WritePipe& pipe, const Deadline& deadline) {
    while (pipe.completed == 0) {
        const int left = deadline.remainingMs();
        if (left == 0) break;
        handleEvents(pipe, left, &pipe.completed);
    }
    return pipe.completed != 0;
}

TransferResult collectedWrite(const WritePipe& pipe) {
    const libusb_transfer& transfer = *pipe.transfer;
    TransferResult result;
    switch (transfer.status) {
        case LIBUSB_TRANSFER_COMPLETED:
            result.status = TransferStatus::Ok;
            result.transferred = static_cast<std::uint32_t>(transfer.actual_length);
            return result;
        case LIBUSB_TRANSFER_TIMED_OUT:
        case LIBUSB_TRANSFER_CANCELLED:
            result.status = TransferStatus::Timeout;
            result.code = LIBUSB_ERROR_TIMEOUT;
            return result;
        case LIBUSB_TRANSFER_NO_DEVICE:
            result.status = TransferStatus::Gone;
            break;
        case LIBUSB_TRANSFER_STALL:
        case LIBUSB_TRANSFER_OVERFLOW:
        case LIBUSB_TRANSFER_ERROR:
            result.status = TransferStatus::Failed;
            break;
    }
    result.code = codeOf(transfer.status);
    result.failedAfterStart = true;
    return result;
}

// ---- Reads ----

void LIBUSB_CALL onReadDone(libusb_transfer* transfer);

// Submits a read that is not with libusb; false when libusb refuses it.
bool startRead(PendingRead& read) {
    ReadPipe& pipe = *read.pipe;
    const Endpoint& endpoint = pipe.device->in;
    libusb_fill_bulk_transfer(read.transfer.get(), pipe.device->handle, endpoint.address,
                              read.buffer.get(), static_cast<int>(bufferSizeFor(endpoint)),
                              onReadDone, &read, 0);
    read.transfer->type = endpoint.transferType;
    const int submitted = libusb_submit_transfer(read.transfer.get());
    if (submitted != LIBUSB_SUCCESS) {
        if (submitted == LIBUSB_ERROR_NO_DEVICE) pipe.gone = true;
        return false;
    }
    read.active = true;
    ++pipe.active;
    return true;
}

void handOver(ReadPipe& pipe, const libusb_transfer& transfer) {
    CompletedRead read;
    read.code = codeOf(transfer.status);
    switch (transfer.status) {
        case LIBUSB_TRANSFER_COMPLETED:
            read.status = TransferStatus::Ok;
            read.length = static_cast<std::uint32_t>(transfer.actual_length);
            read.bytes = transfer.buffer;
            break;
        case LIBUSB_TRANSFER_NO_DEVICE:
            read.status = TransferStatus::Gone;
            break;
        default:
            read.status = TransferStatus::Failed;
            break;
    }
    read.afterWrite = pipe.device->writeCompleted;
    ++pipe.handed;
    if (pipe.sink != nullptr) pipe.sink->readCompleted(read);
}

void LIBUSB_CALL onReadDone(libusb_transfer* transfer) {
    auto& read = *static_cast<PendingRead*>(transfer->user_data);
    ReadPipe& pipe = *read.pipe;
    read.active = false;
    --pipe.active;
    pipe.arrived = 1;
    if (pipe.closing || transfer->status == LIBUSB_TRANSFER_CANCELLED) return;
    if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE) pipe.gone = true;
    handOver(pipe, *transfer);
    // A report is followed by the next read at once; a failure waits for the next awaitReads,
    // so an endpoint that keeps failing does not fill the queue with its failures.
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED) startRead(read);
}

// Starts again every read that is not with libusb (after a failure that has been taken).
void restartIdleReads(ReadPipe& pipe) {
    if (pipe.gone) return;
    for (PendingRead& read : pipe.reads) {
        if (!read.active && !startRead(read)) return;
    }
}

// ---- Opening ----

// An interrupt endpoint's polling interval in whole milliseconds, rounded up: bInterval
// milliseconds at low and full speed, 2^(bInterval-1) microframes of 125 us above. A bulk one
// is not polled on a schedule.
int pollMsOf(int transferType, std::uint8_t interval, int speed) {
    if (transferType != LIBUSB_TRANSFER_TYPE_INTERRUPT) return 0;
    if (speed == LIBUSB_SPEED_LOW || speed == LIBUSB_SPEED_FULL || speed == LIBUSB_SPEED_UNKNOWN) {
        return std::max<int>(interval, 1);
    }
    const int exponent = std::min<int>(std::max<int>(interval, 1), 16) - 1;
    const long microframes = 1L << exponent;
    return static_cast<int>((microframes + 7) / 8);
}

// The endpoint at `address` on interface 0, when it is bulk or interrupt.
bool describeEndpoint(const libusb_config_descriptor& config, unsigned char address, int speed,
                      Endpoint* found) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        if (interface.num_altsetting < 1) continue;
        const libusb_interface_descriptor& setting = interface.altsetting[0];
        if (setting.bInterfaceNumber != kInterfaceNumber) continue;
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
            if (endpoint.bEndpointAddress != address) continue;
            const int type = endpoint.bmAttributes & 0x03;
            if (type != LIBUSB_TRANSFER_TYPE_BULK && type != LIBUSB_TRANSFER_TYPE_INTERRUPT) {
                return false;
            }
            found->address = address;
            found->transferType = static_cast<unsigned char>(type);
            found->maxPacket = endpoint.wMaxPacketSize & 0x07FF;
            found->pollMs = pollMsOf(type, endpoint.bInterval, speed);
            return found->maxPacket != 0;
        }
    }
    return false;
}

// The pipes' endpoints that the device has; a pipe whose endpoint is missing does not open.
bool describeEndpoints(libusb_device* device, OpenDevice* open) {
    libusb_config_descriptor* raw = nullptr;
    if (libusb_get_active_config_descriptor(device, &raw) != LIBUSB_SUCCESS) return false;
    const std::unique_ptr<libusb_config_descriptor, ConfigFree> config(raw);
    const int speed = libusb_get_device_speed(device);
    if (!describeEndpoint(*config, kWriteEndpoint, speed, &open->out)) open->out = Endpoint{};
    if (!describeEndpoint(*config, kReadEndpoint, speed, &open->in)) open->in = Endpoint{};
    return true;
}

PipeHandle openWritePipe(std::shared_ptr<OpenDevice> device) {
    if (device->out.maxPacket == 0) return kInvalidPipe;
    auto pipe = std::make_unique<WritePipe>();
    pipe->device = std::move(device);
    pipe->transfer.reset(libusb_alloc_transfer(0));
    if (!pipe->transfer) return kInvalidPipe;
    pipe->bounce.reset(new std::uint8_t[kMaxTransferBytes]);
    return reinterpret_cast<PipeHandle>(static_cast<PipeBase*>(pipe.release()));
}

PipeHandle openReadPipe(std::shared_ptr<OpenDevice> device, ReadCompletionSink* sink) {
    if (device->in.maxPacket == 0) return kInvalidPipe;
    auto pipe = std::make_unique<ReadPipe>();
    pipe->forReading = true;
    pipe->sink = sink;
    pipe->device = std::move(device);
    const std::uint32_t size = bufferSizeFor(pipe->device->in);
    for (PendingRead& read : pipe->reads) {
        read.pipe = pipe.get();
        read.transfer.reset(libusb_alloc_transfer(0));
        if (!read.transfer) return kInvalidPipe;
        read.buffer.reset(new std::uint8_t[size]);
    }
    for (PendingRead& read : pipe->reads) {
        if (!startRead(read)) {
            closePipe(reinterpret_cast<PipeHandle>(static_cast<PipeBase*>(pipe.release())));
            return kInvalidPipe;
        }
    }
    return reinterpret_cast<PipeHandle>(static_cast<PipeBase*>(pipe.release()));
}

// Ends a pipe whose transfers libusb may still hold: kept with the device until its handle is
// closed, or freed now when none is out.
void retire(std::unique_ptr<PipeBase> pipe, bool transfersOut) {
    std::shared_ptr<OpenDevice> device = std::move(pipe->device);
    if (transfersOut) {
        device->orphans.push_back(std::move(pipe));
    } else {
        pipe.reset();
    }
    // The last pipe of a device closes its handle here, and with it the orphans.
}

}  // namespace

namespace {

// What libusb's answer to an open or a claim means for the caller.
UsbInterfaceSet::Refusal refusalOf(int libusbError) {
    using Refusal = UsbInterfaceSet::Refusal;
    switch (libusbError) {
        case LIBUSB_ERROR_ACCESS:
            return Refusal::Denied;
        case LIBUSB_ERROR_BUSY:
            return Refusal::InUse;
        case LIBUSB_ERROR_NO_DEVICE:
            return Refusal::Gone;
        case LIBUSB_ERROR_NOT_FOUND:
            return Refusal::NotFound;
        default:
            return Refusal::Failed;
    }
}

std::shared_ptr<OpenDevice> refusedOpen(UsbInterfaceSet::OpenFailure* failure,
                                        const ListedInstrument& instrument, int libusbError) {
    if (failure != nullptr) {
        failure->refusal = refusalOf(libusbError);
        failure->code = libusbError;
        // usbfs names each device's node by its bus and address.
        std::snprintf(failure->node, sizeof failure->node, "/dev/bus/usb/%03u/%03u",
                      static_cast<unsigned>(instrument.bus),
                      static_cast<unsigned>(instrument.address));
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<OpenDevice> openInstrument(const std::shared_ptr<UsbContext>& context,
                                           ListedInstrument& instrument,
                                           UsbInterfaceSet::OpenFailure* failure) {
    if (instrument.open) return instrument.open;
    auto open = std::make_shared<OpenDevice>();
    open->context = context;
    if (!describeEndpoints(instrument.device.get(), open.get())) {
        return refusedOpen(failure, instrument, LIBUSB_ERROR_OTHER);
    }
    const int opened = libusb_open(instrument.device.get(), &open->handle);
    if (opened != LIBUSB_SUCCESS) {
        open->handle = nullptr;
        return refusedOpen(failure, instrument, opened);
    }
    libusb_set_auto_detach_kernel_driver(open->handle, 1);
    // usbfs lets any number of programs open the node; the claim is what one holds alone.
    const int claimed = libusb_claim_interface(open->handle, kInterfaceNumber);
    if (claimed != LIBUSB_SUCCESS) return refusedOpen(failure, instrument, claimed);
    open->claimed = true;
    instrument.open = open;
    return open;
}

PipeHandle UsbInterfaceSet::openPipe(std::uint16_t position, const char* /*pipeName*/,
                                     PipeAccess access, ReadCompletionSink* sink,
                                     OpenFailure* failure) {
    if (!ok() || position >= state_->instruments.size()) {
        if (failure != nullptr) failure->refusal = Refusal::NotFound;
        return kInvalidPipe;
    }
    try {
        std::shared_ptr<OpenDevice> device =
            openInstrument(state_->context, state_->instruments[position], failure);
        if (!device) return kInvalidPipe;
        const PipeHandle pipe = access == PipeAccess::Write ? openWritePipe(std::move(device))
                                                            : openReadPipe(std::move(device), sink);
        if (pipe == kInvalidPipe && failure != nullptr) failure->refusal = Refusal::Failed;
        return pipe;
    } catch (const std::bad_alloc&) {
        if (failure != nullptr) failure->refusal = Refusal::Failed;
        return kInvalidPipe;
    }
}

bool closePipe(PipeHandle handle) {
    std::unique_ptr<PipeBase> base(pipeOf(handle));
    if (!base) return false;
    if (!base->forReading) {
        auto& pipe = static_cast<WritePipe&>(*base);
        if (pipe.inFlight && pipe.completed == 0) {
            libusb_cancel_transfer(pipe.transfer.get());
            handleWriteUntil(pipe, Deadline(kCancelCollectMs));
        }
        const bool out = pipe.inFlight && pipe.completed == 0;
        retire(std::move(base), out);
        return true;
    }
    auto& pipe = static_cast<ReadPipe&>(*base);
    pipe.closing = true;
    pipe.sink = nullptr;
    for (PendingRead& read : pipe.reads) {
        if (read.active) libusb_cancel_transfer(read.transfer.get());
    }
    const Deadline collect(kCancelCollectMs);
    while (pipe.active > 0 && !collect.expired()) {
        pipe.arrived = 0;
        handleEvents(pipe, collect.remainingMs(), &pipe.arrived);
    }
    const bool out = pipe.active > 0;
    retire(std::move(base), out);
    return true;
}

TransferResult writeReport(PipeHandle handle, const std::uint8_t* data, std::uint32_t length,
                           const Deadline& deadline) {
    PipeBase* base = pipeOf(handle);
    if (base == nullptr || !base->device)
        return refused(TransferStatus::Gone, LIBUSB_ERROR_NOT_FOUND);
    if (base->forReading || length > kMaxTransferBytes) {
        return refusedWith(LIBUSB_ERROR_INVALID_PARAM);
    }
    auto& pipe = static_cast<WritePipe&>(*base);
    if (pipe.inFlight) {
        // A write handed back late is collected now, without waiting; one still out keeps the
        // pipe busy.
        if (pipe.completed == 0) handleEvents(pipe, 0, &pipe.completed);
        if (pipe.completed == 0) return refusedWith(LIBUSB_ERROR_BUSY);
        pipe.inFlight = false;
    }
    const int left = deadline.remainingMs();
    if (left == 0) return refused(TransferStatus::Timeout, LIBUSB_ERROR_TIMEOUT);
    if (length > 0) std::memcpy(pipe.bounce.get(), data, length);
    const Endpoint& endpoint = pipe.device->out;
    libusb_transfer* transfer = pipe.transfer.get();
    libusb_fill_bulk_transfer(transfer, pipe.device->handle, endpoint.address, pipe.bounce.get(),
                              static_cast<int>(length), onWriteDone, &pipe,
                              static_cast<unsigned int>(left));
    transfer->type = endpoint.transferType;
    pipe.completed = 0;
    // Reads handed over from now until the write's callback came before it completed.
    pipe.device->writeCompleted = false;
    const int submitted = libusb_submit_transfer(transfer);
    if (submitted != LIBUSB_SUCCESS) {
        pipe.completed = 1;
        pipe.device->writeCompleted = true;
        return refusedWith(submitted);
    }
    pipe.inFlight = true;
    // libusb's time-out ends the transfer at the deadline; its cancel is handed back through
    // the same events.
    if (!handleWriteUntil(pipe, Deadline(left + kCancelCollectMs))) {
        libusb_cancel_transfer(transfer);
        return refused(TransferStatus::Timeout, LIBUSB_ERROR_TIMEOUT);
    }
    pipe.inFlight = false;
    return collectedWrite(pipe);
}

TransferResult awaitReads(PipeHandle handle, const Deadline& deadline) {
    PipeBase* base = pipeOf(handle);
    if (base == nullptr || !base->device)
        return refused(TransferStatus::Gone, LIBUSB_ERROR_NOT_FOUND);
    if (!base->forReading) return refusedWith(LIBUSB_ERROR_INVALID_PARAM);
    auto& pipe = static_cast<ReadPipe&>(*base);
    restartIdleReads(pipe);
    pipe.handed = 0;
    // What is ready now is handed over first, so a wait never passes a completion by.
    pipe.arrived = 0;
    handleEvents(pipe, 0, &pipe.arrived);
    bool waited = false;
    for (;;) {
        if (pipe.handed > 0) {
            TransferResult result;
            result.status = TransferStatus::Ok;
            return result;
        }
        if (pipe.active == 0) {
            return pipe.gone ? refused(TransferStatus::Gone, LIBUSB_ERROR_NO_DEVICE)
                             : refusedWith(LIBUSB_ERROR_IO);
        }
        const int left = deadline.remainingMs();
        if (left == 0) {
            // After a wait, one last look, so a time-out means nothing had completed by its
            // deadline (the look above already did for a wait of 0 ms).
            if (!waited) return refused(TransferStatus::Timeout, LIBUSB_ERROR_TIMEOUT);
            waited = false;
            pipe.arrived = 0;
            handleEvents(pipe, 0, &pipe.arrived);
            continue;
        }
        waited = true;
        pipe.arrived = 0;
        handleEvents(pipe, left, &pipe.arrived);
    }
}

int pollIntervalMs(PipeHandle handle) {
    const PipeBase* base = pipeOf(handle);
    if (base == nullptr || !base->device) return -1;
    return (base->forReading ? base->device->in : base->device->out).pollMs;
}

}  // namespace qv::platform
