#include "usb_descriptors.h"

#include <cstdio>

#include "hex.h"

namespace qvsim::usb {
namespace {

constexpr std::uint8_t kStringManufacturer = 1;
constexpr std::uint8_t kStringProduct = 2;
constexpr std::uint8_t kStringSerial = 3;

void put16(Bytes& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

Bytes utf16Descriptor(const std::string& text) {
    Bytes d = {static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    for (char c : text) put16(d, static_cast<std::uint8_t>(c));
    return d;
}

}  // namespace

Bytes deviceDescriptors(const DeviceIdentity& device, const EndpointSetup& in) {
    Bytes d = {18, 0x01};
    put16(d, 0x0200);                           // bcdUSB
    d.insert(d.end(), {0x00, 0x00, 0x00, 64});  // class, subclass, protocol, ep0 packet
    put16(d, kInstrumentVendor);
    put16(d, device.productId);
    put16(d, 0x0100);  // bcdDevice
    d.insert(d.end(), {kStringManufacturer, kStringProduct,
                       static_cast<std::uint8_t>(device.serial.empty() ? 0 : kStringSerial), 1});
    d.insert(d.end(), {9, 0x02});
    put16(d, 9 + 9 + 7 + 7);  // wTotalLength
    d.insert(d.end(), {1, 1, 0, 0x80, 50});
    d.insert(d.end(), {9, 0x04, 0, 0, 2, 0xFF, 0x00, 0x00, 0});
    d.insert(d.end(), {7, 0x05, kOutEndpoint, 0x02});
    put16(d, static_cast<std::uint16_t>(in.maxPacket));
    d.push_back(0);
    const bool interrupt = in.kind == EndpointSetup::Kind::Interrupt;
    d.insert(d.end(), {7, 0x05, kInEndpoint, static_cast<std::uint8_t>(interrupt ? 0x03 : 0x02)});
    put16(d, static_cast<std::uint16_t>(in.maxPacket));
    d.push_back(static_cast<std::uint8_t>(interrupt ? in.intervalMs : 0));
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
    const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | (setup[3] << 8));
    const std::uint16_t wanted = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));
    if (setup[0] != 0x80 || setup[1] != 0x06 || (value >> 8) != 0x03) return std::nullopt;
    std::optional<Bytes> answer = stringDescriptor(device, static_cast<std::uint8_t>(value));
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
    // Attribute values end in a newline, as the kernel's do.
    char ids[64];
    const std::string node = nodeName(device.bus, address);
    std::snprintf(ids, sizeof ids, "%x/%x/100", kInstrumentVendor, device.productId);
    std::string text = "P: " + devpathOf(device.bus, device.ports) + "\n";
    text += "N: " + node + "\n";
    text += "E: DEVNAME=/dev/" + node + "\n";
    text += "E: DEVTYPE=usb_device\n";
    text += "E: DRIVER=usb\n";
    text += "E: PRODUCT=" + std::string(ids) + "\n";
    text += "E: SUBSYSTEM=usb\n";
    text += "E: BUSNUM=" + node.substr(8, 3) + "\n";
    text += "E: DEVNUM=" + node.substr(12, 3) + "\n";
    text += "A: busnum=" + std::to_string(device.bus) + "\\n\n";
    text += "A: devnum=" + std::to_string(address) + "\\n\n";
    text += "A: speed=12\\n\n";
    text += "A: bConfigurationValue=1\\n\n";
    text += "A: bNumConfigurations=1\\n\n";
    std::snprintf(ids, sizeof ids, "%04x", kInstrumentVendor);
    text += "A: idVendor=" + std::string(ids) + "\\n\n";
    std::snprintf(ids, sizeof ids, "%04x", device.productId);
    text += "A: idProduct=" + std::string(ids) + "\\n\n";
    if (!device.serial.empty()) text += "A: serial=" + device.serial + "\\n\n";
    const Bytes d = deviceDescriptors(device, in);
    text += "H: descriptors=" + hexBytes(d.data(), d.size()) + "\n";
    return text;
}

}  // namespace qvsim::usb
