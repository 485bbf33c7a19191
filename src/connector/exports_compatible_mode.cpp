// The instrument's address in compatible mode, one octet at a time through an index register
// (which octet) and an 8-bit data register. Ethernet only. The compatible-mode value has the
// first dotted octet in its low byte: 192.168.1.20 is 0x1401A8C0.
#include <initializer_list>

#include "connector/connector_instance.h"
#include "connector/instance_use.h"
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

}  // namespace
}  // namespace qv

extern "C" {

QvBool qvconnector_compatibleModeIpReader(ConnectorInstance* instance, uint32_t* ip) {
    const qv::InstanceUse use(instance, "compatibleModeIpReader");
    if (!use) return false;
    if (ip == nullptr) return false;
    qv::HardwareLayer* link = qv::ethernetOf(instance);
    if (link == nullptr) return false;
    std::uint32_t value = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        std::uint16_t octet = 0;
        ok &= qv::selectOctet(*link, qv::kOctets[i]);
        ok &= qv::readRegister(*link, qv::DeviceRegister::CompatibleModeData, &octet);
        // The data register is 8 bits wide; a high byte must not spill into the next octet.
        value |= static_cast<std::uint32_t>(octet & 0xFF) << (8 * i);
    }
    *ip = value;
    return ok;
}

QvBool qvconnector_compatibleModeIpChanger(ConnectorInstance* instance, uint32_t ip) {
    const qv::InstanceUse use(instance, "compatibleModeIpChanger");
    if (!use) return false;
    qv::HardwareLayer* link = qv::ethernetOf(instance);
    if (link == nullptr) return false;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        ok &= qv::selectOctet(*link, qv::kOctets[i]);
        ok &= qv::writeRegister(*link, qv::DeviceRegister::CompatibleModeData,
                                static_cast<std::uint16_t>((ip >> (8 * i)) & 0xFF));
    }
    // The closing pairs make the instrument take the new address.
    for (const auto closing :
         {qv::CompatibleModeSelector::FirstClosing, qv::CompatibleModeSelector::SecondClosing}) {
        ok &= qv::selectOctet(*link, closing);
        ok &= qv::writeRegister(*link, qv::DeviceRegister::CompatibleModeData, qv::kClosingData);
    }
    return ok;
}

}  // extern "C"
