// What the libusb discovery and pipe sources share: the process's libusb context, the listing
// of the vendor's devices that a UsbInterfaceSet holds, and the opened device that the two pipes
// of an instrument share.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb_driver.h"

namespace qv::platform {

constexpr std::uint16_t kVendorId = 0x04D8;
constexpr int kInterfaceNumber = 0;

// The process's libusb context, made on first use and never torn down; null when libusb cannot
// start.
libusb_context* usbContext();

struct DeviceUnref {
    void operator()(libusb_device* device) const { libusb_unref_device(device); }
};
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;

struct HandleClose {
    void operator()(libusb_device_handle* handle) const { libusb_close(handle); }
};
using HandlePtr = std::unique_ptr<libusb_device_handle, HandleClose>;

// One opened device with its interface claimed, shared by the pipes open on it; the last pipe to
// close releases the interface and closes the handle.
struct OpenDevice {
    HandlePtr handle;
    ~OpenDevice() {
        if (handle) libusb_release_interface(handle.get(), kInterfaceNumber);
    }
};

// One device of the vendor, as the listing found it.
struct ListedInstrument {
    DeviceRef device;
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;
    std::uint8_t address = 0;
    std::uint16_t productId = 0;
    std::uint8_t serialIndex = 0;
    std::string location;  // "1-4.2", or "1@7" when the port path is unknown
    std::string path;      // "usb:" + location
    bool identifierRead = false;
    std::string identifier;            // empty when it could not be formed
    std::weak_ptr<OpenDevice> opened;  // what a pipe opened from this set holds
};

struct UsbInterfaceSet::State {
    bool ok = false;
    std::vector<ListedInstrument> instruments;

    // The listed instrument at `path`, or null.
    ListedInstrument* find(const char* path);
};

}  // namespace qv::platform
