// The instrument's address in compatible mode, one octet at a time through an index register
// (which octet) and an 8-bit data register. Ethernet only. The compatible-mode value has the
// first dotted octet in its low byte: 192.168.1.20 is 0x1401A8C0.
#include <initializer_list>

#include "connector/connector_instance.h"
#include "connector/export_call.h"
#include "connector/register_access.h"
#include "qvconnector.h"

namespace qv {
namespace {

constexpr CompatibleModeSelector kOctets[] = {
    CompatibleModeSelector::Octet1, CompatibleModeSelector::Octet2, CompatibleModeSelector::Octet3,
    CompatibleModeSelector::Octet4};

constexpr std::uint16_t kClosingData = 0x00FF;

bool selectOctet(HardwareLayer& link, CompatibleModeSelector selector) {
    return writeRegister(link, DeviceRegister::CompatibleModeIndex,
                         static_cast<std::uint16_t>(selector));
}

bool readCompatibleIp(HardwareLayer& link, std::uint32_t* ip) {
    std::uint32_t value = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        std::uint16_t octet = 0;
        ok &= selectOctet(link, kOctets[i]);
        ok &= readRegister(link, DeviceRegister::CompatibleModeData, &octet);
        // The data register is 8 bits wide; a high byte must not spill into the next octet.
        value |= static_cast<std::uint32_t>(octet & 0xFF) << (8 * i);
    }
    *ip = value;
    return ok;
}

bool readCompatibleIp(USBLayer&, std::uint32_t*) { return unsupportedOverUsb(); }

bool changeCompatibleIp(HardwareLayer& link, std::uint32_t ip) {
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        ok &= selectOctet(link, kOctets[i]);
        ok &= writeRegister(link, DeviceRegister::CompatibleModeData,
                            static_cast<std::uint16_t>((ip >> (8 * i)) & 0xFF));
    }
    // The closing pairs make the instrument take the new address.
    for (const auto closing :
         {CompatibleModeSelector::FirstClosing, CompatibleModeSelector::SecondClosing}) {
        ok &= selectOctet(link, closing);
        ok &= writeRegister(link, DeviceRegister::CompatibleModeData, kClosingData);
    }
    return ok;
}

bool changeCompatibleIp(USBLayer&, std::uint32_t) { return unsupportedOverUsb(); }

}  // namespace
}  // namespace qv

extern "C" {

QvBool qvconnector_compatibleModeIpReader(ConnectorInstance* instance, uint32_t* ip) {
    return qv::exportCall("compatibleModeIpReader", instance, [&](auto& transport) {
        return qv::given(ip, "ip") && qv::readCompatibleIp(transport, ip);
    });
}

QvBool qvconnector_compatibleModeIpChanger(ConnectorInstance* instance, uint32_t ip) {
    return qv::exportCall("compatibleModeIpChanger", instance,
                          [&](auto& transport) { return qv::changeCompatibleIp(transport, ip); });
}

}  // extern "C"
