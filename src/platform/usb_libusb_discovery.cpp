// Listing the instruments on Linux, with libusb-1.0.
//
// The driver's interface class is every USB device with the microcontroller vendor's id, listed
// by bus and then port path so that positions stay put while nothing is plugged in or out. A
// device has no interface path here: libusb opens it by its place in the listing. Its device
// instance identifier is spelled from the device descriptor that the listing reads anyway,
// "USB\VID_04D8&PID_0A05", which is all the match table looks for; nothing is asked of the
// device itself. Each set lists the bus once, in a libusb context of its own.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/usb_libusb_shared.h"

namespace qv::platform {
namespace {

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
        char identifier[32];
        std::snprintf(identifier, sizeof identifier, "USB\\VID_%04X&PID_%04X", kVendorId,
                      descriptor.idProduct);
        instrument.identifier = identifier;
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

}  // namespace

UsbInterfaceSet::UsbInterfaceSet() {
    try {
        state_ = std::make_unique<State>();
        state_->context = std::make_shared<UsbContext>();
        if (libusb_init(&state_->context->context) != LIBUSB_SUCCESS) {
            state_->context->context = nullptr;
            return;
        }
        state_->ok = listInstruments(state_->context->context, &state_->instruments);
    } catch (const std::bad_alloc&) {
        if (state_) state_->ok = false;
    }
}

UsbInterfaceSet::~UsbInterfaceSet() = default;

bool UsbInterfaceSet::ok() const { return state_ && state_->ok; }

UsbInterfaceSet::Lookup UsbInterfaceSet::interfacePath(std::uint16_t position, const char** path) {
    if (!ok() || position >= state_->instruments.size()) return Lookup::NoInterface;
    *path = "";
    return Lookup::Found;
}

bool UsbInterfaceSet::deviceInstanceId(std::uint16_t position, char* buffer, std::size_t capacity) {
    if (!ok() || position >= state_->instruments.size()) return false;
    const std::string& identifier = state_->instruments[position].identifier;
    if (identifier.size() >= capacity) return false;
    std::memcpy(buffer, identifier.c_str(), identifier.size() + 1);
    return true;
}

}  // namespace qv::platform
