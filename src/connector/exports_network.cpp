// Reading and changing the instrument's IPv4 settings and reading its MAC address.
//
// Over Ethernet a 32-bit setting lives in two 16-bit registers, the high half at the lower
// number: readers read the high half first, changers write the low half first and pause after
// each write. Over USB each operation is one report exchange. The readers store the value on
// every path that reaches a transport, and succeed only when every access did.
#include "connector/connector_instance.h"
#include "connector/instance_use.h"
#include "connector/register_access.h"
#include "platform/clock.h"
#include "qvconnector.h"

namespace qv {
namespace {

struct NetworkSetting {
    DeviceRegister high;
    DeviceRegister low;
    NetworkSelector usbSelector;
};

constexpr NetworkSetting kIp{DeviceRegister::IpHigh, DeviceRegister::IpLow, NetworkSelector::Ip};
constexpr NetworkSetting kMask{DeviceRegister::MaskHigh, DeviceRegister::MaskLow,
                               NetworkSelector::Mask};
constexpr NetworkSetting kGateway{DeviceRegister::GatewayHigh, DeviceRegister::GatewayLow,
                                  NetworkSelector::Gateway};

// Builds a little-endian number from the first `count` bytes.
std::uint64_t littleEndian(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// Reads a setting over USB; fails when fewer bytes arrived than the value is made of.
bool usbReadSetting(USBLayer& usb, NetworkSelector selector, int valueBytes, std::uint64_t* value) {
    std::uint8_t reply[kNetworkReplySize] = {};
    std::uint32_t received = 0;
    const bool ok = usb.readNetworkSetting(selector, reply, &received);
    *value = littleEndian(reply, valueBytes);
    return ok && received >= static_cast<std::uint32_t>(valueBytes);
}

bool readSetting(ConnectorInstance* instance, const NetworkSetting& setting, std::uint32_t* value) {
    if (HardwareLayer* link = ethernetOf(instance)) {
        std::uint16_t high = 0;
        std::uint16_t low = 0;
        const bool highOk = readRegister(*link, setting.high, &high);
        const bool lowOk = readRegister(*link, setting.low, &low);
        *value = (static_cast<std::uint32_t>(high) << 16) | low;
        return highOk && lowOk;
    }
    if (USBLayer* usb = usbOf(instance)) {
        std::uint64_t read = 0;
        const bool ok = usbReadSetting(*usb, setting.usbSelector, 4, &read);
        *value = static_cast<std::uint32_t>(read);
        return ok;
    }
    return false;
}

bool changeSetting(ConnectorInstance* instance, const NetworkSetting& setting,
                   std::uint32_t value) {
    if (HardwareLayer* link = ethernetOf(instance)) {
        const bool lowOk = writeRegister(*link, setting.low, value & 0xFFFF);
        platform::sleepMillis(kChangePauseMs);
        const bool highOk = writeRegister(*link, setting.high, value >> 16);
        platform::sleepMillis(kChangePauseMs);
        return lowOk && highOk;
    }
    if (USBLayer* usb = usbOf(instance)) {
        const bool ok = usb->writeNetworkSetting(setting.usbSelector, value);
        platform::sleepMillis(kChangePauseMs);
        return ok;
    }
    return false;
}

bool readMac(ConnectorInstance* instance, std::uint64_t* mac) {
    if (HardwareLayer* link = ethernetOf(instance)) {
        std::uint16_t high = 0;
        std::uint16_t middle = 0;
        std::uint16_t low = 0;
        const bool highOk = readRegister(*link, DeviceRegister::MACAddrHigh, &high);
        const bool middleOk = readRegister(*link, DeviceRegister::MACAddrMiddle, &middle);
        const bool lowOk = readRegister(*link, DeviceRegister::MACAddrLow, &low);
        *mac = (static_cast<std::uint64_t>(high) << 32) |
               (static_cast<std::uint64_t>(middle) << 16) | low;
        return highOk && middleOk && lowOk;
    }
    if (USBLayer* usb = usbOf(instance)) return usbReadSetting(*usb, NetworkSelector::Mac, 6, mac);
    return false;
}

}  // namespace
}  // namespace qv

extern "C" {

QvBool qvconnector_ipReader(ConnectorInstance* instance, uint32_t* ip) {
    const qv::InstanceUse use(instance, "ipReader");
    if (!use) return false;
    if (ip == nullptr) return false;
    return qv::readSetting(instance, qv::kIp, ip);
}

QvBool qvconnector_maskReader(ConnectorInstance* instance, uint32_t* mask) {
    const qv::InstanceUse use(instance, "maskReader");
    if (!use) return false;
    if (mask == nullptr) return false;
    return qv::readSetting(instance, qv::kMask, mask);
}

QvBool qvconnector_gatewayReader(ConnectorInstance* instance, uint32_t* gateway) {
    const qv::InstanceUse use(instance, "gatewayReader");
    if (!use) return false;
    if (gateway == nullptr) return false;
    return qv::readSetting(instance, qv::kGateway, gateway);
}

QvBool qvconnector_MACAddrReader(ConnectorInstance* instance, uint64_t* mac) {
    const qv::InstanceUse use(instance, "MACAddrReader");
    if (!use) return false;
    if (mac == nullptr) return false;
    return qv::readMac(instance, mac);
}

QvBool qvconnector_ipChanger(ConnectorInstance* instance, uint32_t ip) {
    const qv::InstanceUse use(instance, "ipChanger");
    if (!use) return false;
    return qv::changeSetting(instance, qv::kIp, ip);
}

QvBool qvconnector_maskChanger(ConnectorInstance* instance, uint32_t mask) {
    const qv::InstanceUse use(instance, "maskChanger");
    if (!use) return false;
    return qv::changeSetting(instance, qv::kMask, mask);
}

QvBool qvconnector_gatewayChanger(ConnectorInstance* instance, uint32_t gateway) {
    const qv::InstanceUse use(instance, "gatewayChanger");
    if (!use) return false;
    return qv::changeSetting(instance, qv::kGateway, gateway);
}

}  // extern "C"
