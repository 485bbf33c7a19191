// Creating, opening, closing and destroying instances.
#include <cstring>
#include <new>

#include "connector/connector_instance.h"
#include "connector/instance_use.h"
#include "diagnostics/trace.h"
#include "ethernet/ipv4_address.h"
#include "qvconnector.h"

using qv::ConnectionSettings;
using qv::ProtocolMode;

extern "C" {

ConnectorInstance* qvconnector_createInstance(const ConnectorConfig* config) {
    if (config == nullptr) return nullptr;
    std::unique_ptr<ConnectorInstance> instance(new (std::nothrow) ConnectorInstance);
    if (!instance) return nullptr;
    qv::trace::start();
    instance->interfaceKind = config->interfaceKind;
    instance->traceInstance = qv::trace::nextInstanceNumber();
    if (config->interfaceKind == qv::kEthernet) {
        instance->hardwareLayer.reset(new (std::nothrow) qv::HardwareLayer);
        if (!instance->hardwareLayer) return nullptr;
        instance->hardwareLayer->setTraceInstance(instance->traceInstance);
    } else if (config->interfaceKind == qv::kUsb) {
        const auto position = static_cast<std::uint16_t>(config->deviceInstance & 0xFFFF);
        instance->usbLayer.reset(new (std::nothrow) qv::USBLayer(config->deviceType, position));
        if (!instance->usbLayer) return nullptr;
        instance->usbLayer->setTraceInstance(instance->traceInstance);
    }
    return instance.release();
}

void qvconnector_destroyInstance(ConnectorInstance* instance) { delete instance; }

QvBool qvconnector_openConnection(ConnectorInstance* instance, const char* address) {
    const qv::InstanceUse use(instance, "openConnection");
    if (!use) return false;
    if (qv::USBLayer* usb = qv::usbOf(instance)) return usb->openPipes();
    qv::HardwareLayer* ethernet = qv::ethernetOf(instance);
    if (ethernet == nullptr || address == nullptr) return false;

    // Text that does not fit the settings' address field fails before any traffic.
    const std::size_t length = ::strnlen(address, ConnectionSettings::kAddressCapacity);
    if (length >= ConnectionSettings::kAddressCapacity) return false;
    // Only four decimal octets name an instrument; anything else fails before any traffic.
    std::uint32_t parsed = 0;
    if (!qv::parseIpv4Address(address, &parsed)) {
        if (qv::trace::on()) {
            qv::trace::Line(instance->traceInstance, "address")
                .text("text", address)
                .text("result", "invalid");
        }
        return false;
    }

    ConnectionSettings settings;
    std::memcpy(settings.address, address, length);
    settings.protocolMode = ProtocolMode::Frame;
    if (ethernet->connect(settings)) return true;
    settings.protocolMode = ProtocolMode::Command;
    return ethernet->connect(settings);
}

QvBool qvconnector_closeConnection(ConnectorInstance* instance) {
    const qv::InstanceUse use(instance, "closeConnection");
    if (!use) return false;
    if (qv::USBLayer* usb = qv::usbOf(instance)) return usb->closePipes();
    if (qv::HardwareLayer* ethernet = qv::ethernetOf(instance)) return ethernet->close();
    return false;
}

}  // extern "C"
