// What an emulated device shows the host before any report: its device and configuration
// descriptors, its strings, and its sysfs entry in umockdev's description format. An
// instrument, a device of another vendor laid out alike, or a hub. Plain data; no umockdev is
// needed to build it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usb_instrument.h"

namespace qvsim::usb {

constexpr std::uint16_t kInstrumentVendor = 0x04D8;
constexpr std::uint8_t kOutEndpoint = 0x01;
constexpr std::uint8_t kInEndpoint = 0x81;

struct DeviceIdentity {
    std::uint16_t vendorId = kInstrumentVendor;
    std::uint16_t productId = 0x0A05;
    std::string serial;  // empty: no serial number string
    std::uint8_t bus = 1;
    std::vector<std::uint8_t> ports{1};  // the port path; ports[0] is on the root hub
    // The OUT endpoint's transfer type; an interrupt one is polled at the IN endpoint's interval.
    EndpointSetup::Kind outKind = EndpointSetup::Kind::Bulk;
    bool inEndpoint = true;  // false: the interface has the OUT endpoint alone
};

// Device descriptor and the one configuration: interface 0, vendor class, the OUT endpoint
// 0x01 and the IN endpoint 0x81 of `in` (bulk, or interrupt with its interval), both of its
// packet size.
Bytes deviceDescriptors(const DeviceIdentity& device, const EndpointSetup& in);

// A full-speed hub's: hub class, one interrupt IN endpoint for its status changes, no strings.
Bytes hubDescriptors();

// The string descriptor at `index` (0: the languages), or none.
std::optional<Bytes> stringDescriptor(const DeviceIdentity& device, std::uint8_t index);

// The reply to a control transfer's setup packet (GET_DESCRIPTOR of a string), or none for a
// stall.
std::optional<Bytes> controlReply(const DeviceIdentity& device, const std::uint8_t setup[8]);

std::string sysfsName(std::uint8_t bus, const std::vector<std::uint8_t>& ports);  // "1-4.2"
std::string devpathOf(std::uint8_t bus, const std::vector<std::uint8_t>& ports);  // below /sys
std::string nodeName(std::uint8_t bus, std::uint8_t address);                     // bus/usb/001/002

// The device in umockdev's description format, at `address` on its bus.
std::string describeDevice(const DeviceIdentity& device, const EndpointSetup& in,
                           std::uint8_t address);

// A hub (of the root hubs' vendor) at a port path, so that devices below it have a full path.
std::string describeHub(std::uint8_t bus, const std::vector<std::uint8_t>& ports,
                        std::uint8_t address);

}  // namespace qvsim::usb
