// Reading and changing the instrument's IPv4 settings and reading its MAC address.
//
// Over Ethernet a 32-bit setting lives in two 16-bit registers, the high half at the lower
// number: readers read the high half first, changers write the low half first and pause after
// each write. Over USB each operation is one report exchange (usb/usb_values.h). The readers
// store the value on every path that reaches a transport, and succeed only when every access
// did.
#include "connector/connector_instance.h"
#include "connector/export_call.h"
#include "connector/register_access.h"
#include "platform/clock.h"
#include "qvconnector.h"
#include "usb/usb_values.h"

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

bool readSetting(HardwareLayer& link, const NetworkSetting& setting, std::uint32_t* value) {
    std::uint16_t high = 0;
    std::uint16_t low = 0;
    const bool highOk = readRegister(link, setting.high, &high);
    const bool lowOk = readRegister(link, setting.low, &low);
    *value = (static_cast<std::uint32_t>(high) << 16) | low;
    return highOk && lowOk;
}

bool readSetting(USBLayer& usb, const NetworkSetting& setting, std::uint32_t* value) {
    return usbReadSetting(usb, setting.usbSelector, value);
}

bool changeSetting(HardwareLayer& link, const NetworkSetting& setting, std::uint32_t value) {
    const bool lowOk = writeRegister(link, setting.low, value & 0xFFFF);
    platform::sleepMillis(kChangePauseMs);
    const bool highOk = writeRegister(link, setting.high, value >> 16);
    platform::sleepMillis(kChangePauseMs);
    return lowOk && highOk;
}

bool changeSetting(USBLayer& usb, const NetworkSetting& setting, std::uint32_t value) {
    const bool ok = usb.writeNetworkSetting(setting.usbSelector, value);
    platform::sleepMillis(kChangePauseMs);
    return ok;
}

bool readMac(HardwareLayer& link, std::uint64_t* mac) {
    std::uint16_t high = 0;
    std::uint16_t middle = 0;
    std::uint16_t low = 0;
    const bool highOk = readRegister(link, DeviceRegister::MACAddrHigh, &high);
    const bool middleOk = readRegister(link, DeviceRegister::MACAddrMiddle, &middle);
    const bool lowOk = readRegister(link, DeviceRegister::MACAddrLow, &low);
    *mac =
        (static_cast<std::uint64_t>(high) << 32) | (static_cast<std::uint64_t>(middle) << 16) | low;
    return highOk && middleOk && lowOk;
}

bool readMac(USBLayer& usb, std::uint64_t* mac) { return usbReadMac(usb, mac); }

// One reader export: `name` names the caller's pointer in a failure's reason.
QvBool readerCall(const char* call, ConnectorInstance* instance, const NetworkSetting& setting,
                  std::uint32_t* value, const char* name) {
    return exportCall(call, instance, [&](auto& transport) {
        return given(value, name) && readSetting(transport, setting, value);
    });
}

QvBool changerCall(const char* call, ConnectorInstance* instance, const NetworkSetting& setting,
                   std::uint32_t value) {
    return exportCall(call, instance,
                      [&](auto& transport) { return changeSetting(transport, setting, value); });
}

}  // namespace
}  // namespace qv

extern "C" {

QvBool qvconnector_ipReader(ConnectorInstance* instance, uint32_t* ip) {
    return qv::readerCall("ipReader", instance, qv::kIp, ip, "ip");
}

QvBool qvconnector_maskReader(ConnectorInstance* instance, uint32_t* mask) {
    return qv::readerCall("maskReader", instance, qv::kMask, mask, "mask");
}

QvBool qvconnector_gatewayReader(ConnectorInstance* instance, uint32_t* gateway) {
    return qv::readerCall("gatewayReader", instance, qv::kGateway, gateway, "gateway");
}

QvBool qvconnector_MACAddrReader(ConnectorInstance* instance, uint64_t* mac) {
    return qv::exportCall("MACAddrReader", instance, [&](auto& transport) {
        return qv::given(mac, "mac") && qv::readMac(transport, mac);
    });
}

QvBool qvconnector_ipChanger(ConnectorInstance* instance, uint32_t ip) {
    return qv::changerCall("ipChanger", instance, qv::kIp, ip);
}

QvBool qvconnector_maskChanger(ConnectorInstance* instance, uint32_t mask) {
    return qv::changerCall("maskChanger", instance, qv::kMask, mask);
}

QvBool qvconnector_gatewayChanger(ConnectorInstance* instance, uint32_t gateway) {
    return qv::changerCall("gatewayChanger", instance, qv::kGateway, gateway);
}

}  // extern "C"
