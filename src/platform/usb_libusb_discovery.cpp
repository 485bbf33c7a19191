// Listing the instruments on Linux, with libusb-1.0.
//
// The driver's interface class is every USB device with the microcontroller vendor's id, listed
// by bus and then port path so that positions stay put while nothing is plugged in or out. An
// interface path names a device by that location ("usb:1-4.2"), and its device instance
// identifier is spelled as on Windows, "USB\VID_04D8&PID_0A05\<serial>" (or the location when
// the device has no readable serial number), so the same match table applies. A set lists the
// bus once; the serial number is read only when an identifier is asked for, once per device.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/usb_libusb_shared.h"

namespace qv::platform {
namespace {

constexpr char kPathPrefix[] = "usb:";
// Each control request that reads the serial number.
constexpr unsigned int kStringRequestTimeoutMs = 200;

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
bool listInstruments(libusb_context* ctx, std::vector<ListedInstrument>* instruments) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) return false;
    std::unique_ptr<libusb_device*, void (*)(libusb_device**)> owner(
        list, [](libusb_device** devices) { libusb_free_device_list(devices, 1); });
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) continue;
        if (descriptor.idVendor != kVendorId) continue;
        ListedInstrument instrument;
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
              [](const ListedInstrument& a, const ListedInstrument& b) {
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

const std::string& identifierOf(ListedInstrument& instrument) {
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

}  // namespace

libusb_context* usbContext() {
    static std::mutex mutex;
    static libusb_context* shared = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (shared == nullptr && libusb_init(&shared) != LIBUSB_SUCCESS) shared = nullptr;
    return shared;
}

ListedInstrument* UsbInterfaceSet::State::find(const char* path) {
    for (ListedInstrument& instrument : instruments) {
        if (instrument.path == path) return &instrument;
    }
    return nullptr;
}

UsbInterfaceSet::UsbInterfaceSet() {
    try {
        state_ = std::make_unique<State>();
        libusb_context* ctx = usbContext();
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
    ListedInstrument* instrument = state_->find(interfacePath);
    if (instrument == nullptr) return false;
    try {
        const std::string& identifier = identifierOf(*instrument);
        if (identifier.empty() || identifier.size() >= capacity) return false;
        std::memcpy(buffer, identifier.c_str(), identifier.size() + 1);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace qv::platform
