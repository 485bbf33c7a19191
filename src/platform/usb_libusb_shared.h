// What the libusb discovery and pipe sources share: the libusb context a listing makes, the
// vendor's devices it found, and the opened device that the two pipes of an instrument share.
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

// A libusb context of its own for each listing and for the device opened from it: the events of
// one instrument's pipes are handled only by the thread of the instance that owns them, so no
// instance ever reaps another's completions. Ended when its last user goes.
struct UsbContext {
    libusb_context* context = nullptr;
    UsbContext() = default;
    UsbContext(const UsbContext&) = delete;
    UsbContext& operator=(const UsbContext&) = delete;
    ~UsbContext() {
        if (context != nullptr) libusb_exit(context);
    }
};

struct DeviceUnref {
    void operator()(libusb_device* device) const { libusb_unref_device(device); }
};
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;

// An endpoint of interface 0 as its descriptor gives it.
struct Endpoint {
    unsigned char address = 0;
    unsigned char transferType = LIBUSB_TRANSFER_TYPE_BULK;
    std::uint32_t maxPacket = 0;
    int pollMs = 0;  // the polling interval, rounded up to whole milliseconds; 0 for bulk
};

// A pipe record whose transfer was still out when its pipe closed. It stays with the device
// until the device handle is closed, which takes the transfer off libusb's books, so a late
// completion never touches freed memory.
struct OrphanedPipe {
    virtual ~OrphanedPipe() = default;
};

// One opened device with its interface claimed, shared by the pipes open on it; the last pipe to
// close releases the interface and closes the handle.
struct OpenDevice {
    std::shared_ptr<UsbContext> context;
    libusb_device_handle* handle = nullptr;
    bool claimed = false;
    Endpoint out;
    Endpoint in;
    // Whether the last write's callback has run: one device file, reaped in completion order,
    // so a read handed over while this is false completed before that write did.
    bool writeCompleted = true;
    std::vector<std::unique_ptr<OrphanedPipe>> orphans;

    OpenDevice() = default;
    OpenDevice(const OpenDevice&) = delete;
    OpenDevice& operator=(const OpenDevice&) = delete;
    ~OpenDevice() {
        if (claimed) libusb_release_interface(handle, kInterfaceNumber);
        if (handle != nullptr) libusb_close(handle);
        // Only now are the orphans' transfers no longer libusb's.
        orphans.clear();
    }
};

// One device of the vendor, as the listing found it.
struct ListedInstrument {
    DeviceRef device;
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> ports;
    std::uint8_t address = 0;
    std::string identifier;            // "USB\VID_04D8&PID_0A05", spelled once by the listing
    std::shared_ptr<OpenDevice> open;  // what the pipes opened from this set share
};

struct UsbInterfaceSet::State {
    // Declared first, so the devices listed in it are let go before it ends.
    std::shared_ptr<UsbContext> context;
    bool ok = false;
    std::vector<ListedInstrument> instruments;
};

// The device of `instrument` opened and its interface claimed, or the one a pipe of this set
// already opened; null when it cannot be opened or lacks the pipes' endpoints, and then
// `failure` (may be null) says why.
std::shared_ptr<OpenDevice> openInstrument(const std::shared_ptr<UsbContext>& context,
                                           ListedInstrument& instrument,
                                           UsbInterfaceSet::OpenFailure* failure);

}  // namespace qv::platform
