// The instrument's pipes on Linux, with libusb-1.0.
//
// The pipe "\MCHP_EP1" is OUT endpoint 0x01 when opened for writing and IN endpoint 0x81 when
// opened for reading, both on interface 0. The two pipes of a device opened from one interface
// set share one libusb device handle, which claims the interface (detaching a kernel driver if
// one is bound) while either pipe is open. A pipe handle is the address of its Pipe record.
//
// Each transfer is one libusb transfer with libusb's own time-out, the time left to the
// deadline; the calling thread handles libusb's events until it completes. libusb cancels a
// transfer whose time-out passed and hands it back through the same events, which are handled
// for at most kCancelCollectMs more. A vanished device (LIBUSB_ERROR_NO_DEVICE) is Gone.
#include <sys/time.h>

#include <algorithm>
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

struct ConfigFree {
    void operator()(libusb_config_descriptor* config) const {
        libusb_free_config_descriptor(config);
    }
};

struct Pipe {
    std::shared_ptr<OpenDevice> device;
    unsigned char endpoint = 0;
    unsigned char transferType = LIBUSB_TRANSFER_TYPE_BULK;
    std::uint32_t maxPacket = 64;
    std::unique_ptr<libusb_transfer, TransferFree> transfer;
    // Every transfer moves its bytes through here, so a transfer that is handed back late never
    // touches the caller's memory. Reads ask for whole packets, so a reply never overflows the
    // request; the bytes beyond what the caller asked for are dropped.
    std::unique_ptr<std::uint8_t[]> bounce;
    std::uint32_t bounceSize = 0;
    // Set by the completion callback, which runs on whichever thread is handling libusb's
    // events at the time: with several instances that is often another instance's thread. It
    // is an int because libusb's event loop reads it too; this file only touches it through
    // isCompleted and setCompleted, whose atomic accesses also make the transfer's results
    // visible to the waiting thread.
    int completed = 1;
    bool inFlight = false;  // submitted and not yet collected
};

bool isCompleted(const Pipe& pipe) { return __atomic_load_n(&pipe.completed, __ATOMIC_ACQUIRE); }

void setCompleted(Pipe& pipe, bool completed) {
    __atomic_store_n(&pipe.completed, completed ? 1 : 0, __ATOMIC_RELEASE);
}

Pipe* pipeOf(PipeHandle handle) {
    return handle == kInvalidPipe ? nullptr : reinterpret_cast<Pipe*>(handle);
}

void LIBUSB_CALL onTransferDone(libusb_transfer* transfer) {
    setCompleted(*static_cast<Pipe*>(transfer->user_data), true);
}

// Handles libusb's events until the pipe's transfer completed or `deadline` passed.
bool handleEventsUntil(Pipe& pipe, const Deadline& deadline) {
    libusb_context* ctx = usbContext();
    while (!isCompleted(pipe) && ctx != nullptr) {
        const int left = deadline.remainingMs();
        if (left == 0) break;
        timeval limit{left / 1000, (left % 1000) * 1000};
        libusb_handle_events_timeout_completed(ctx, &limit, &pipe.completed);
    }
    return isCompleted(pipe);
}

// The endpoint's transfer type and packet size on interface 0, or false when it has none.
bool describeEndpoint(libusb_device* device, unsigned char address, Pipe* pipe) {
    libusb_config_descriptor* raw = nullptr;
    if (libusb_get_active_config_descriptor(device, &raw) != LIBUSB_SUCCESS) return false;
    const std::unique_ptr<libusb_config_descriptor, ConfigFree> config(raw);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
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
            pipe->endpoint = address;
            pipe->transferType = static_cast<unsigned char>(type);
            pipe->maxPacket = endpoint.wMaxPacketSize & 0x07FF;
            return pipe->maxPacket != 0;
        }
    }
    return false;
}

// The device handle that the pipes of `instrument` share: the one a pipe of this set already
// holds, or a new one with the interface claimed.
std::shared_ptr<OpenDevice> openDevice(ListedInstrument& instrument) {
    if (std::shared_ptr<OpenDevice> open = instrument.opened.lock()) return open;
    libusb_device_handle* raw = nullptr;
    if (libusb_open(instrument.device.get(), &raw) != LIBUSB_SUCCESS) return nullptr;
    HandlePtr handle(raw);
    libusb_set_auto_detach_kernel_driver(raw, 1);
    // Nothing claimed, nothing to release: the handle alone closes.
    if (libusb_claim_interface(raw, kInterfaceNumber) != LIBUSB_SUCCESS) return nullptr;
    auto open = std::make_shared<OpenDevice>();
    open->handle = std::move(handle);
    instrument.opened = open;
    return open;
}

TransferResult refused(TransferStatus status, int code) {
    TransferResult result;
    result.status = status;
    result.code = code;
    return result;
}

TransferResult refusedWith(int libusbError) {
    return refused(
        libusbError == LIBUSB_ERROR_NO_DEVICE ? TransferStatus::Gone : TransferStatus::Failed,
        libusbError);
}

// The outcome of a transfer that libusb handed back.
TransferResult collected(const Pipe& pipe, std::uint8_t* buffer, std::uint32_t length) {
    const libusb_transfer& transfer = *pipe.transfer;
    TransferResult result;
    result.failedAfterStart = true;
    switch (transfer.status) {
        case LIBUSB_TRANSFER_COMPLETED: {
            result.status = TransferStatus::Ok;
            result.failedAfterStart = false;
            std::uint32_t moved = static_cast<std::uint32_t>(transfer.actual_length);
            if ((pipe.endpoint & LIBUSB_ENDPOINT_IN) != 0) {
                moved = std::min(moved, length);
                std::memcpy(buffer, pipe.bounce.get(), moved);
            }
            result.transferred = moved;
            return result;
        }
        case LIBUSB_TRANSFER_TIMED_OUT:
        case LIBUSB_TRANSFER_CANCELLED:
            result.status = TransferStatus::Timeout;
            result.code = LIBUSB_ERROR_TIMEOUT;
            result.failedAfterStart = false;
            return result;
        case LIBUSB_TRANSFER_NO_DEVICE:
            result.status = TransferStatus::Gone;
            result.code = LIBUSB_ERROR_NO_DEVICE;
            return result;
        case LIBUSB_TRANSFER_STALL:
            result.code = LIBUSB_ERROR_PIPE;
            break;
        case LIBUSB_TRANSFER_OVERFLOW:
            result.code = LIBUSB_ERROR_OVERFLOW;
            break;
        case LIBUSB_TRANSFER_ERROR:
            result.code = LIBUSB_ERROR_IO;
            break;
    }
    result.status = TransferStatus::Failed;
    return result;
}

}  // namespace

PipeHandle UsbInterfaceSet::openPipe(const char* interfacePath, const char* pipeName,
                                     PipeAccess access) {
    if (!ok() || std::strcmp(pipeName, "\\MCHP_EP1") != 0) return kInvalidPipe;
    ListedInstrument* instrument = state_->find(interfacePath);
    if (instrument == nullptr) return kInvalidPipe;
    try {
        auto pipe = std::make_unique<Pipe>();
        const bool write = access == PipeAccess::Write;
        if (!describeEndpoint(instrument->device.get(), write ? kWriteEndpoint : kReadEndpoint,
                              pipe.get())) {
            return kInvalidPipe;
        }
        pipe->transfer.reset(libusb_alloc_transfer(0));
        if (!pipe->transfer) return kInvalidPipe;
        // Room for the largest transfer in whole packets.
        pipe->bounceSize =
            (kMaxTransferBytes + pipe->maxPacket - 1) / pipe->maxPacket * pipe->maxPacket;
        pipe->bounce.reset(new std::uint8_t[pipe->bounceSize]);
        pipe->device = openDevice(*instrument);
        if (!pipe->device) return kInvalidPipe;
        return reinterpret_cast<PipeHandle>(pipe.release());
    } catch (const std::bad_alloc&) {
        return kInvalidPipe;
    }
}

bool closePipe(PipeHandle handle) {
    std::unique_ptr<Pipe> pipe(pipeOf(handle));
    if (!pipe) return false;
    if (pipe->inFlight && !isCompleted(*pipe)) {
        libusb_cancel_transfer(pipe->transfer.get());
        handleEventsUntil(*pipe, Deadline(kCancelCollectMs));
    }
    const bool stillOut = pipe->inFlight && !isCompleted(*pipe);
    const bool shared = pipe->device.use_count() > 1;
    // The last pipe of a device closes its handle, which detaches a transfer still out.
    pipe->device.reset();
    // While the other pipe keeps the device open, a transfer still out may yet complete into
    // this record, which is therefore kept.
    if (stillOut && shared) pipe.release();
    return true;
}

TransferResult transfer(PipeHandle handle, PipeAccess access, std::uint8_t* buffer,
                        std::uint32_t length, const Deadline& deadline) {
    Pipe* pipe = pipeOf(handle);
    if (pipe == nullptr || !pipe->device)
        return refused(TransferStatus::Gone, LIBUSB_ERROR_NOT_FOUND);
    if (pipe->inFlight) {
        // A transfer handed back late is collected now (the events that hand it back are handled
        // without waiting); one still out keeps the pipe busy.
        if (!isCompleted(*pipe)) {
            timeval now{0, 0};
            libusb_handle_events_timeout_completed(usbContext(), &now, &pipe->completed);
        }
        if (!isCompleted(*pipe)) return refusedWith(LIBUSB_ERROR_BUSY);
        pipe->inFlight = false;
    }
    const bool read = access == PipeAccess::Read;
    if (read != ((pipe->endpoint & LIBUSB_ENDPOINT_IN) != 0) || length > kMaxTransferBytes) {
        return refusedWith(LIBUSB_ERROR_INVALID_PARAM);
    }
    const int left = deadline.remainingMs();
    if (left == 0) return refused(TransferStatus::Timeout, LIBUSB_ERROR_TIMEOUT);

    std::uint32_t request = length;
    if (read) {
        request = std::max<std::uint32_t>(1, (length + pipe->maxPacket - 1) / pipe->maxPacket) *
                  pipe->maxPacket;
    } else if (length > 0) {
        std::memcpy(pipe->bounce.get(), buffer, length);
    }
    libusb_transfer* transfer = pipe->transfer.get();
    libusb_fill_bulk_transfer(transfer, pipe->device->handle.get(), pipe->endpoint,
                              pipe->bounce.get(), static_cast<int>(request), onTransferDone, pipe,
                              static_cast<unsigned int>(left));
    transfer->type = pipe->transferType;
    setCompleted(*pipe, false);
    const int submitted = libusb_submit_transfer(transfer);
    if (submitted != LIBUSB_SUCCESS) {
        setCompleted(*pipe, true);
        return refusedWith(submitted);
    }
    pipe->inFlight = true;
    // libusb's time-out ends the transfer at the deadline; its cancel is handed back through
    // the same events.
    if (!handleEventsUntil(*pipe, Deadline(left + kCancelCollectMs))) {
        libusb_cancel_transfer(transfer);
        return refused(TransferStatus::Timeout, LIBUSB_ERROR_TIMEOUT);
    }
    pipe->inFlight = false;
    return collected(*pipe, buffer, length);
}

}  // namespace qv::platform
