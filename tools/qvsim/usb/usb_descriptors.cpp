/*
 * Builds, byte by byte, the USB descriptors of an emulated device or hub, and the text entry that
 * describes it in sysfs form. describeDevice and describeHub both go through describeEntry, which
 * joins path, node name, attributes and descriptor bytes into one text. Strings take another way:
 * controlReply decodes a setup packet and asks stringDescriptor. The two ways must agree, since
 * the device descriptor carries the string indexes that a host asks for later.
 */
#include "usb_descriptors.h"

#include <cstdio>

#include "hex.h"

namespace qvsim::usb {
namespace {

constexpr std::uint8_t kStringManufacturer = 1;
constexpr std::uint8_t kStringProduct = 2;
constexpr std::uint8_t kStringSerial = 3;
constexpr std::uint16_t kHubVendor = 0x1D6B;  // the root hubs' vendor
constexpr std::uint16_t kHubProduct = 0x0002;

// Low byte first, as USB orders its multi-byte fields: 0x04D8 becomes D8 04.
void put16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

Bytes utf16Descriptor(const std::string& text) {
    // The length byte counts both header bytes and two bytes a character, so the text may have at
    // most 126 characters (2 + 2 * 126 = 254).
    Bytes d = {static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    // The cast to uint8_t keeps a char above 0x7F from being sign-extended into the high byte.
    for (char c : text) put16(d, static_cast<std::uint8_t>(c));
    return d;
}

// A device's sysfs entry. Attribute values end in a newline, as the kernel's do.
std::string describeEntry(const std::string& devpath, std::uint8_t bus, std::uint8_t address,
                          std::uint16_t vendorId, std::uint16_t productId,
                          const std::string& serial, const Bytes& descriptors) {
    char ids[64];
    const std::string node = nodeName(bus, address);
    // Hexadecimal without leading zeros, e.g. 4d8/a05/100; the fixed 100 has to match the
    // bcdDevice of 0x0100 in the descriptors.
    std::snprintf(ids, sizeof ids, "%x/%x/100", vendorId, productId);
    std::string text = "P: " + devpath + "\n";
    text += "N: " + node + "\n";
    text += "E: DEVNAME=/dev/" + node + "\n";
    text += "E: DEVTYPE=usb_device\n";
    text += "E: DRIVER=usb\n";
    text += "E: PRODUCT=" + std::string(ids) + "\n";
    text += "E: SUBSYSTEM=usb\n";
    // The offsets rely on nodeName's fixed layout: in bus/usb/001/002 the bus digits start at 8
    // and the address digits at 12.
    text += "E: BUSNUM=" + node.substr(8, 3) + "\n";
    text += "E: DEVNUM=" + node.substr(12, 3) + "\n";
    // The value's own newline is written as a backslash and an n; the real newline after it ends
    // the line of the entry.
    text += "A: busnum=" + std::to_string(bus) + "\\n\n";
    text += "A: devnum=" + std::to_string(address) + "\\n\n";
    text += "A: speed=12\\n\n";
    text += "A: bConfigurationValue=1\\n\n";
    text += "A: bNumConfigurations=1\\n\n";
    std::snprintf(ids, sizeof ids, "%04x", vendorId);
    text += "A: idVendor=" + std::string(ids) + "\\n\n";
    std::snprintf(ids, sizeof ids, "%04x", productId);
    text += "A: idProduct=" + std::string(ids) + "\\n\n";
    if (!serial.empty()) text += "A: serial=" + serial + "\\n\n";
    text += "H: descriptors=" + hexBytes(descriptors.data(), descriptors.size()) + "\n";
    return text;
}

}  // namespace

Bytes deviceDescriptors(const DeviceIdentity& device, const EndpointSetup& in) {
    Bytes d = {18, 0x01};
    put16(d, 0x0200);                           // bcdUSB
    d.insert(d.end(), {0x00, 0x00, 0x00, 64});  // class, subclass, protocol, ep0 packet
    put16(d, device.vendorId);
    put16(d, device.productId);
    put16(d, 0x0100);  // bcdDevice
    // String index 0 tells the host that there is no serial number, in step with stringDescriptor,
    // which has none for an empty serial.
    d.insert(d.end(), {kStringManufacturer, kStringProduct,
                       static_cast<std::uint8_t>(device.serial.empty() ? 0 : kStringSerial), 1});
    const std::uint8_t endpoints = device.inEndpoint ? 2 : 1;
    d.insert(d.end(), {9, 0x02});
    // Configuration, interface and endpoint descriptors together: 32 bytes with both endpoints, 25
    // with the OUT endpoint alone. A descriptor added below must be counted here.
    put16(d, static_cast<std::uint16_t>(9 + 9 + 7 * endpoints));  // wTotalLength
    d.insert(d.end(), {1, 1, 0, 0x80, 50});
    d.insert(d.end(), {9, 0x04, 0, 0, endpoints, 0xFF, 0x00, 0x00, 0});
    const auto endpoint = [&](std::uint8_t address, EndpointSetup::Kind kind) {
        const bool interrupt = kind == EndpointSetup::Kind::Interrupt;
        d.insert(d.end(), {7, 0x05, address, static_cast<std::uint8_t>(interrupt ? 0x03 : 0x02)});
        put16(d, static_cast<std::uint16_t>(in.maxPacket));
        d.push_back(static_cast<std::uint8_t>(interrupt ? in.intervalMs : 0));
    };
    endpoint(kOutEndpoint, device.outKind);
    if (device.inEndpoint) endpoint(kInEndpoint, in.kind);
    return d;
}

Bytes hubDescriptors() {
    Bytes d = {18, 0x01};
    put16(d, 0x0200);
    d.insert(d.end(), {0x09, 0x00, 0x00, 64});  // hub class
    put16(d, kHubVendor);
    put16(d, kHubProduct);
    put16(d, 0x0100);
    d.insert(d.end(), {0, 0, 0, 1});  // no strings
    d.insert(d.end(), {9, 0x02});
    put16(d, 9 + 9 + 7);
    d.insert(d.end(), {1, 1, 0, 0xE0, 0});  // self-powered, remote wakeup
    d.insert(d.end(), {9, 0x04, 0, 0, 1, 0x09, 0x00, 0x00, 0});
    d.insert(d.end(), {7, 0x05, 0x81, 0x03});  // the status change endpoint
    put16(d, 1);
    d.push_back(12);
    return d;
}

std::optional<Bytes> stringDescriptor(const DeviceIdentity& device, std::uint8_t index) {
    switch (index) {
        case 0:
            return Bytes{4, 0x03, 0x09, 0x04};  // US English
        case kStringManufacturer:
            return utf16Descriptor("qvsim");
        case kStringProduct:
            return utf16Descriptor("Emulated instrument");
        case kStringSerial:
            if (!device.serial.empty()) return utf16Descriptor(device.serial);
            break;
    }
    return std::nullopt;
}

std::optional<Bytes> controlReply(const DeviceIdentity& device, const std::uint8_t setup[8]) {
    // Setup fields are little-endian. For 80 06 03 03 09 04 FF 00 the value is 0x0303, a string
    // (3) at index 3, and up to 255 bytes are wanted; the language in bytes 4 and 5 is not looked
    // at.
    const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | (setup[3] << 8));
    const std::uint16_t wanted = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));
    if (setup[0] != 0x80 || setup[1] != 0x06 || (value >> 8) != 0x03) return std::nullopt;
    std::optional<Bytes> answer = stringDescriptor(device, static_cast<std::uint8_t>(value));
    // A host may ask for just the first bytes to learn the length, so the reply is cut while its
    // length byte still gives the full size.
    if (answer && answer->size() > wanted) answer->resize(wanted);
    return answer;
}

std::string sysfsName(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
    std::string name = std::to_string(bus);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        name += i == 0 ? '-' : '.';
        name += std::to_string(ports[i]);
    }
    return name;
}

std::string devpathOf(std::uint8_t bus, const std::vector<std::uint8_t>& ports) {
    std::string path = "/devices/usb" + std::to_string(bus);
    // Each depth adds one level: bus 1 with ports 4 and 2 gives /devices/usb1/1-4/1-4.2, and an
    // empty port list gives the root hub's /devices/usb1.
    for (std::size_t depth = 1; depth <= ports.size(); ++depth) {
        path +=
            "/" + sysfsName(bus, std::vector<std::uint8_t>(ports.begin(), ports.begin() + depth));
    }
    return path;
}

std::string nodeName(std::uint8_t bus, std::uint8_t address) {
    char name[32];
    std::snprintf(name, sizeof name, "bus/usb/%03u/%03u", bus, address);
    return name;
}

std::string describeDevice(const DeviceIdentity& device, const EndpointSetup& in,
                           std::uint8_t address) {
    return describeEntry(devpathOf(device.bus, device.ports), device.bus, address, device.vendorId,
                         device.productId, device.serial, deviceDescriptors(device, in));
}

std::string describeHub(std::uint8_t bus, const std::vector<std::uint8_t>& ports,
                        std::uint8_t address) {
    // The empty serial leaves out the serial attribute, matching the zero string indexes in
    // hubDescriptors.
    return describeEntry(devpathOf(bus, ports), bus, address, kHubVendor, kHubProduct, "",
                         hubDescriptors());
}

}  // namespace qvsim::usb
