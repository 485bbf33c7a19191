// The instrument driver on Linux, built on libusb-1.0.
//
// The driver's interface class is every USB device with the microcontroller vendor's id, listed
// by bus and then port path so that positions stay put while nothing is plugged in or out. An
// interface path names a device by that location ("usb:1-4.2"), and its device instance
// identifier is spelled as on Windows, "USB\VID_04D8&PID_0A05\<serial>" (or the location when
// the device has no readable serial number), so the same match table applies.
//
// The pipe "\MCHP_EP1" is OUT endpoint 0x01 when opened for writing and IN endpoint 0x81 when
// opened for reading, both on interface 0. The two pipes of a device share one libusb device
// handle, which claims the interface (detaching a kernel driver if one is bound) while either
// pipe is open. Every transfer is asynchronous, so the transport can wait for it with its own
// time limit and cancel it; a vanished device (LIBUSB_ERROR_NO_DEVICE) counts as an invalid
// handle. One libusb context serves the process; it is made on first use and never torn down.
#include <libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/deadline.h"
#include "platform/usb_driver.h"

namespace qv::platform {
namespace {

constexpr std::uint16_t kVendorId = 0x04D8;
constexpr int kInterfaceNumber = 0;
constexpr unsigned char kWriteEndpoint = 0x01;
constexpr unsigned char kReadEndpoint = 0x81;
constexpr char kPipeName[] = "\\MCHP_EP1";
constexpr char kPathPrefix[] = "usb:";

// A cancelled transfer is normally given back at once; this bounds the wait for it.
constexpr int kCancelWaitMs = 1000;
// Each control request that reads the serial number.
constexpr unsigned int kStringRequestTimeoutMs = 200;

thread_local PipeError tLastError{PipeError::Kind::Other, 0};

void setError(PipeError::Kind kind, long code) { tLastError = PipeError{kind, code}; }

void setLibusbError(int code) {
    setError(
        code == LIBUSB_ERROR_NO_DEVICE ? PipeError::Kind::InvalidHandle : PipeError::Kind::Other,
        code);
}

// The libusb error code that stands for a transfer's completion status.
int codeOfStatus(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return LIBUSB_SUCCESS;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_CANCELLED:
            return LIBUSB_ERROR_INTERRUPTED;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_ERROR:
            break;
    }
    return LIBUSB_ERROR_IO;
}

libusb_context* context() {
    static std::mutex mutex;
    static libusb_context* shared = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (shared == nullptr && libusb_init(&shared) != LIBUSB_SUCCESS) shared = nullptr;
    return shared;
}

struct DeviceUnref {
    void operator()(libusb_device* device) const { libusb_unref_device(device); }
};
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;

struct ConfigFree {
    void operator()(libusb_config_descriptor* config) const {
        libusb_free_config_descriptor(config);
    }
};

struct TransferFree {
    void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};

struct HandleClose {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using HandlePtr = std::unique_ptr<libusb_device_handle, HandleClose>;

// ---- Discovery ---------------------------------------------------------------------------------

struct Instrument {
    DeviceRef device;
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;
    std::uint8_t address = 0;
    std::uint16_t productId = 0;
    std::uint8_t serialIndex = 0;
    std::string location;  // "1-4.2", or "1@7" when the port path is unknown
    std::string path;      // kPathPrefix + location
    bool identifierRead = false;
    std::string identifier;  // empty when it could not be formed
};

std::string locationOf(std::uint8_t bus, const std::vector<std::uint8_t>& ports,
                       std::uint8_t address) {
    std::string text = std::to_string(bus);
    if (ports.empty()) return text + "@" + std::to_string(address);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        text += i == 0 ? '-' : '.';
        text += std::to_string(ports[i]);
    }
    return text;
}

// The present devices of the vendor, in bus and port order.
bool listInstruments(libusb_context* ctx, std::vector<Instrument>* instruments) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) return false;
    std::unique_ptr<libusb_device*, void (*)(libusb_device**)> owner(
        list, [](libusb_device** devices) { libusb_free_device_list(devices, 1); });
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
        if (descriptor.idVendor != kVendorId) continue;
        Instrument instrument;
        instrument.device.reset(libusb_ref_device(list[i]));
        instrument.bus = libusb_get_bus_number(list[i]);
        instrument.address = libusb_get_device_address(list[i]);
        std::uint8_t ports[8];
        const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
        if (depth > 0) instrument.ports.assign(ports, ports + depth);
        instrument.productId = descriptor.idProduct;
        instrument.serialIndex = descriptor.iSerialNumber;
        instrument.location = locationOf(instrument.bus, instrument.ports, instrument.address);
        instrument.path = kPathPrefix + instrument.location;
        instruments->push_back(std::move(instrument));
    }
    std::sort(instruments->begin(), instruments->end(),
              [](const Instrument& a, const Instrument& b) {
                  if (a.bus != b.bus) return a.bus < b.bus;
                  if (a.ports != b.ports) return a.ports < b.ports;
                  return a.address < b.address;
              });
    return true;
}

// Reads the serial number string; characters that could not stand in an identifier become '_'.
bool readSerial(libusb_device* device, std::uint8_t index, std::string* serial) {
    libusb_device_handle* raw = nullptr;
    if (libusb_open(device, &raw) != LIBUSB_SUCCESS) return false;
    const HandlePtr handle(raw);
    unsigned char buffer[255];
    std::uint16_t language = 0x0409;
    int length = libusb_control_transfer(handle.get(), LIBUSB_ENDPOINT_IN,
                                         LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_STRING << 8, 0,
                                         buffer, sizeof buffer, kStringRequestTimeoutMs);
    if (length >= 4 && buffer[1] == LIBUSB_DT_STRING) {
        language = static_cast<std::uint16_t>(buffer[2] | (buffer[3] << 8));
    }
    length =
        libusb_control_transfer(handle.get(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index),
                                language, buffer, sizeof buffer, kStringRequestTimeoutMs);
    if (length < 2 || buffer[1] != LIBUSB_DT_STRING) return false;
    length = std::min(length, static_cast<int>(buffer[0]));
    serial->clear();
    for (int i = 2; i + 1 < length; i += 2) {
        const unsigned code = buffer[i] | (buffer[i + 1] << 8);
        const bool plain = code > 0x20 && code < 0x7F && code != '\\';
        *serial += plain ? static_cast<char>(code) : '_';
    }
    return !serial->empty();
}

const std::string& identifierOf(Instrument& instrument) {
    if (instrument.identifierRead) return instrument.identifier;
    instrument.identifierRead = true;
    std::string tail;
    if (instrument.serialIndex == 0 ||
        !readSerial(instrument.device.get(), instrument.serialIndex, &tail)) {
        tail = instrument.location;
    }
    char head[32];
    std::snprintf(head, sizeof head, "USB\\VID_%04X&PID_%04X\\", kVendorId, instrument.productId);
    instrument.identifier = head + tail;
    return instrument.identifier;
}

// ---- Pipes -------------------------------------------------------------------------------------

// One opened device, shared by the pipes open on it.
struct OpenDevice {
    libusb_device* device = nullptr;  // kept alive by the handle
    HandlePtr handle;
    int pipes = 0;

    ~OpenDevice() {
        if (handle) libusb_release_interface(handle.get(), kInterfaceNumber);
    }
};

struct Pipe {
    OpenDevice* device = nullptr;
    unsigned char endpoint = 0;
    unsigned char transferType = LIBUSB_TRANSFER_TYPE_BULK;
    std::uint32_t maxPacket = 64;
    std::unique_ptr<libusb_transfer, TransferFree> transfer;
    // Reads ask for whole packets, so a reply never overflows the request; the bytes beyond
    // what the caller asked for are dropped.
    std::unique_ptr<std::uint8_t[]> bounce;
    std::uint32_t bounceSize = 0;
    // Set by the completion callback, which runs on whichever thread is handling libusb's
    // events at the time: with several instances that is often another instance's thread. It
    // is an int because libusb's event loop reads it too; this file only touches it through
    // isCompleted and setCompleted, whose atomic accesses also make the transfer's results
    // visible to the waiting thread.
    int completed = 1;
    bool inFlight = false;
};

bool isCompleted(const Pipe& pipe) { return __atomic_load_n(&pipe.completed, __ATOMIC_ACQUIRE); }

void setCompleted(Pipe& pipe, bool completed) {
    __atomic_store_n(&pipe.completed, completed ? 1 : 0, __ATOMIC_RELEASE);
}

// Every open device and pipe of the process. A pipe handle is its Pipe's address, valid only
// while the Pipe is listed here.
std::mutex gRegistryMutex;
std::vector<std::unique_ptr<OpenDevice>> gDevices;
std::vector<std::unique_ptr<Pipe>> gPipes;

Pipe* findPipe(PipeHandle handle) {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    for (const auto& pipe : gPipes) {
        if (reinterpret_cast<PipeHandle>(pipe.get()) == handle) return pipe.get();
    }
    return nullptr;
}

// Runs libusb's event handling until the pipe's transfer completed or timeoutMs passed.
bool pumpEvents(Pipe& pipe, int timeoutMs) {
    libusb_context* ctx = context();
    const Deadline deadline(timeoutMs);
    while (!isCompleted(pipe) && ctx != nullptr) {
        const int left = deadline.remainingMs();
        if (left == 0) break;
        timeval limit{left / 1000, (left % 1000) * 1000};
        libusb_handle_events_timeout_completed(ctx, &limit, &pipe.completed);
    }
    return isCompleted(pipe);
}

void LIBUSB_CALL onTransferDone(libusb_transfer* transfer) {
    setCompleted(*static_cast<Pipe*>(transfer->user_data), true);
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
            if (pipe->maxPacket == 0) return false;
            return true;
        }
    }
    return false;
}

// Finds or opens the shared handle of `device`. Called with the registry locked.
OpenDevice* openDevice(libusb_device* device) {
    for (const auto& open : gDevices) {
        if (open->device == device) return open.get();
    }
    libusb_device_handle* raw = nullptr;
    if (libusb_open(device, &raw) != LIBUSB_SUCCESS) return nullptr;
    auto open = std::make_unique<OpenDevice>();
    open->device = device;
    open->handle.reset(raw);
    libusb_set_auto_detach_kernel_driver(raw, 1);
    if (libusb_claim_interface(raw, kInterfaceNumber) != LIBUSB_SUCCESS) {
        // Nothing was claimed, so nothing is released.
        libusb_close(open->handle.release());
        return nullptr;
    }
    gDevices.push_back(std::move(open));
    return gDevices.back().get();
}

// Called with the registry locked.
void dropDeviceUser(OpenDevice* device) {
    if (--device->pipes > 0) return;
    gDevices.erase(std::find_if(gDevices.begin(), gDevices.end(),
                                [device](const auto& open) { return open.get() == device; }));
}

PipeHandle openPipeOn(libusb_device* device, PipeAccess access) {
    auto pipe = std::make_unique<Pipe>();
    const unsigned char address = access == PipeAccess::Write ? kWriteEndpoint : kReadEndpoint;
    if (!describeEndpoint(device, address, pipe.get())) return kInvalidPipe;
    pipe->transfer.reset(libusb_alloc_transfer(0));
    if (!pipe->transfer) return kInvalidPipe;
    // Room for the largest reply in whole packets.
    pipe->bounceSize = std::max<std::uint32_t>(64, pipe->maxPacket);
    pipe->bounceSize = (pipe->bounceSize + pipe->maxPacket - 1) / pipe->maxPacket * pipe->maxPacket;
    pipe->bounce.reset(new std::uint8_t[pipe->bounceSize]);

    std::lock_guard<std::mutex> lock(gRegistryMutex);
    OpenDevice* open = openDevice(device);
    if (open == nullptr) return kInvalidPipe;
    pipe->device = open;
    ++open->pipes;
    gPipes.push_back(std::move(pipe));
    return reinterpret_cast<PipeHandle>(gPipes.back().get());
}

struct TransferState {
    Pipe* pipe = nullptr;
    std::uint8_t* readBuffer = nullptr;  // null for a write
    std::uint32_t readLength = 0;
    bool started = false;
};
static_assert(sizeof(TransferState) <= PipeTransfer::kStateSize, "transfer state fits");

bool submit(TransferState& state, std::uint8_t* buffer, std::uint32_t length) {
    Pipe& pipe = *state.pipe;
    libusb_transfer* transfer = pipe.transfer.get();
    transfer->dev_handle = pipe.device->handle.get();
    transfer->flags = 0;
    transfer->endpoint = pipe.endpoint;
    transfer->type = pipe.transferType;
    transfer->timeout = 0;  // the transport waits with its own limit and cancels
    transfer->buffer = buffer;
    transfer->length = static_cast<int>(length);
    transfer->callback = onTransferDone;
    transfer->user_data = &pipe;
    transfer->num_iso_packets = 0;
    setCompleted(pipe, false);
    const int result = libusb_submit_transfer(transfer);
    if (result != LIBUSB_SUCCESS) {
        setCompleted(pipe, true);
        setLibusbError(result);
        return false;
    }
    pipe.inFlight = true;
    state.started = true;
    setError(PipeError::Kind::Pending, 0);
    return false;
}

// A pipe can carry one transfer at a time, in the direction it was opened for.
bool usable(const TransferState& state, bool in) {
    if (state.pipe == nullptr) {
        setError(PipeError::Kind::InvalidHandle, LIBUSB_ERROR_NOT_FOUND);
        return false;
    }
    if (state.pipe->inFlight) {
        setError(PipeError::Kind::Other, LIBUSB_ERROR_BUSY);
        return false;
    }
    if (((state.pipe->endpoint & LIBUSB_ENDPOINT_IN) != 0) != in) {
        setError(PipeError::Kind::Other, LIBUSB_ERROR_INVALID_PARAM);
        return false;
    }
    return true;
}

}  // namespace

// ---- UsbInterfaceSet ---------------------------------------------------------------------------

struct UsbInterfaceSet::State {
    bool ok = false;
    std::vector<Instrument> instruments;
};

UsbInterfaceSet::UsbInterfaceSet() {
    try {
        state_ = std::make_unique<State>();
        libusb_context* ctx = context();
        state_->ok = ctx != nullptr && listInstruments(ctx, &state_->instruments);
    } catch (const std::bad_alloc&) {
        if (state_) state_->ok = false;
    }
}

UsbInterfaceSet::~UsbInterfaceSet() = default;

bool UsbInterfaceSet::ok() const { return state_ && state_->ok; }

UsbInterfaceSet::Lookup UsbInterfaceSet::interfacePath(std::uint16_t position, const char** path) {
    if (!ok() || position >= state_->instruments.size()) return Lookup::NoInterface;
    *path = state_->instruments[position].path.c_str();
    return Lookup::Found;
}

bool UsbInterfaceSet::deviceInstanceId(const char* interfacePath, char* buffer,
                                       std::size_t capacity) {
    if (!ok()) return false;
    for (Instrument& instrument : state_->instruments) {
        if (instrument.path != interfacePath) continue;
        try {
            const std::string& identifier = identifierOf(instrument);
            if (identifier.empty() || identifier.size() >= capacity) return false;
            std::memcpy(buffer, identifier.c_str(), identifier.size() + 1);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return false;
}

// ---- Pipes -------------------------------------------------------------------------------------

PipeHandle openPipe(const char* pipePath, PipeAccess access) {
    libusb_context* ctx = context();
    if (ctx == nullptr) return kInvalidPipe;
    const std::size_t length = std::strlen(pipePath);
    const std::size_t nameLength = sizeof kPipeName - 1;
    if (length <= nameLength || std::strcmp(pipePath + length - nameLength, kPipeName) != 0) {
        return kInvalidPipe;
    }
    try {
        const std::string interfacePath(pipePath, length - nameLength);
        std::vector<Instrument> instruments;
        if (!listInstruments(ctx, &instruments)) return kInvalidPipe;
        for (const Instrument& instrument : instruments) {
            if (instrument.path == interfacePath) {
                return openPipeOn(instrument.device.get(), access);
            }
        }
    } catch (const std::bad_alloc&) {
    }
    return kInvalidPipe;
}

bool closePipe(PipeHandle handle) {
    std::unique_ptr<Pipe> pipe;
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        const auto found = std::find_if(gPipes.begin(), gPipes.end(), [handle](const auto& p) {
            return reinterpret_cast<PipeHandle>(p.get()) == handle;
        });
        if (found == gPipes.end()) {
            setError(PipeError::Kind::InvalidHandle, LIBUSB_ERROR_NOT_FOUND);
            return false;
        }
        pipe = std::move(*found);
        gPipes.erase(found);
    }
    if (pipe->inFlight) {
        libusb_cancel_transfer(pipe->transfer.get());
        pumpEvents(*pipe, kCancelWaitMs);
    }
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    const bool lastUser = pipe->device->pipes == 1;
    dropDeviceUser(pipe->device);
    // A transfer that never came back after its cancel is detached from the device when the
    // device closes. While the other pipe keeps the device open it may still complete into this
    // Pipe, which is therefore kept.
    if (pipe->inFlight && !isCompleted(*pipe) && !lastUser) pipe.release();
    return true;
}

PipeError lastPipeError() { return tLastError; }

void restoreLastPipeError(const PipeError& error) { tLastError = error; }

// ---- PipeTransfer ------------------------------------------------------------------------------

namespace {
TransferState& stateOf(unsigned char* storage) {
    return *std::launder(reinterpret_cast<TransferState*>(storage));
}
}  // namespace

PipeTransfer::PipeTransfer(PipeHandle pipe) : pipe_(pipe) {
    new (state_) TransferState{findPipe(pipe), nullptr, 0, false};
}

PipeTransfer::~PipeTransfer() { stateOf(state_).~TransferState(); }

bool PipeTransfer::startRead(std::uint8_t* buffer, std::uint32_t length,
                             std::uint32_t* transferred) {
    (void)transferred;  // libusb transfers never complete inside the submit
    TransferState& state = stateOf(state_);
    if (!usable(state, true)) return false;
    const std::uint32_t packet = state.pipe->maxPacket;
    const std::uint32_t request =
        std::max<std::uint32_t>(1, (length + packet - 1) / packet) * packet;
    if (request > state.pipe->bounceSize) {
        setError(PipeError::Kind::Other, LIBUSB_ERROR_INVALID_PARAM);
        return false;
    }
    state.readBuffer = buffer;
    state.readLength = length;
    return submit(state, state.pipe->bounce.get(), request);
}

bool PipeTransfer::startWrite(const std::uint8_t* data, std::uint32_t length,
                              std::uint32_t* transferred) {
    (void)transferred;
    TransferState& state = stateOf(state_);
    if (!usable(state, false)) return false;
    state.readBuffer = nullptr;
    // libusb does not write into the buffer of an OUT transfer.
    return submit(state, const_cast<std::uint8_t*>(data), length);
}

bool PipeTransfer::waitCompleted(int timeoutMs) {
    TransferState& state = stateOf(state_);
    if (!state.started) return false;
    return pumpEvents(*state.pipe, timeoutMs);
}

bool PipeTransfer::finish(std::uint32_t* transferred, bool waitForIt) {
    TransferState& state = stateOf(state_);
    if (!state.started) return false;
    Pipe& pipe = *state.pipe;
    if (waitForIt) pumpEvents(pipe, kCancelWaitMs);
    if (!isCompleted(pipe)) {
        // Still with the driver: the pipe stays busy, and later transfers on it fail.
        setError(PipeError::Kind::Other, LIBUSB_ERROR_TIMEOUT);
        return false;
    }
    pipe.inFlight = false;
    state.started = false;
    const libusb_transfer& transfer = *pipe.transfer;
    if (transfer.status != LIBUSB_TRANSFER_COMPLETED) {
        setLibusbError(codeOfStatus(transfer.status));
        return false;
    }
    std::uint32_t moved = static_cast<std::uint32_t>(transfer.actual_length);
    if (state.readBuffer != nullptr) {
        moved = std::min(moved, state.readLength);
        std::memcpy(state.readBuffer, pipe.bounce.get(), moved);
    }
    *transferred = moved;
    return true;
}

void PipeTransfer::cancel() {
    TransferState& state = stateOf(state_);
    if (state.started && !isCompleted(*state.pipe))
        libusb_cancel_transfer(state.pipe->transfer.get());
}

}  // namespace qv::platform
