// Creating, opening, closing and destroying instances.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "connector/connector_instance.h"
#include "connector/export_call.h"
#include "diagnostics/trace.h"
#include "ethernet/ipv4_address.h"
#include "qvconnector.h"

namespace qv {
namespace {

const char* kindName(std::int32_t interfaceKind) {
    return interfaceKind == kEthernet ? "ethernet" : interfaceKind == kUsb ? "usb" : "none";
}

// Names the new instance's handle, so that a reader maps handles to numbers without counting.
void traceCreate(const ConnectorInstance& instance) {
    if (!trace::reasonsOn()) return;
    char handle[24];
    std::snprintf(handle, sizeof handle, "0x%" PRIxPTR,
                  reinterpret_cast<std::uintptr_t>(&instance));
    trace::Line(instance.traceInstance, "create", trace::Reach::WireAndReasons)
        .text("handle", handle)
        .text("kind", kindName(instance.interfaceKind));
}

// The address is ignored, so a USB open accepts a null one; the parameter is there so that
// openConnection can call either overload in the same way.
bool open(USBLayer& usb, const char*) { return usb.openPipes(); }

bool open(HardwareLayer& ethernet, const char* address) {
    if (!given(address, "address")) return false;
    // Text that does not fit the settings' address field, and anything but four decimal octets,
    // fails before any traffic.
    const std::size_t length = ::strnlen(address, ConnectionSettings::kAddressCapacity);
    std::uint32_t parsed = 0;
    // strnlen stops at the capacity, so text with no terminator in reach gives exactly
    // kAddressCapacity. The length test has to come first: it keeps such text from ever reaching
    // parseIpv4Address.
    if (length >= ConnectionSettings::kAddressCapacity || !parseIpv4Address(address, &parsed)) {
        if (trace::on()) {
            trace::Line(ethernet.traceInstance(), "address")
                .text("text", address)
                .text("result", "invalid");
        }
        cause::note(FailKind::Address, "address text invalid");
        return false;
    }
    ConnectionSettings settings;
    std::memcpy(settings.address, address, length);
    settings.protocolMode = ProtocolMode::Frame;
    // Frame mode is tried first, and Command mode only when that fails. Both attempts share one
    // settings object in which just the mode changes.
    if (ethernet.connect(settings)) return true;
    settings.protocolMode = ProtocolMode::Command;
    if (ethernet.connect(settings)) return true;
    // Reached only after both modes failed. The record joins the attempts noted along the way into
    // one reason, unless a cause is already held; outside an export call there is no record.
    if (CallCause* record = cause::current()) record->noteOpenFailed();
    return false;
}

bool close(USBLayer& usb) { return usb.closePipes(); }
bool close(HardwareLayer& ethernet) { return ethernet.close(); }

}  // namespace
}  // namespace qv

extern "C" {

ConnectorInstance* qvconnector_createInstance(const ConnectorConfig* config) {
    if (config == nullptr) return nullptr;
    // Held by unique_ptr until the end, so a return after a failed layer allocation also frees the
    // half-built instance. The nothrow form makes a failed allocation a null result for the C
    // caller.
    std::unique_ptr<ConnectorInstance> instance(new (std::nothrow) ConnectorInstance);
    if (!instance) return nullptr;
    // Must come before traceCreate, which writes nothing until the trace has been switched on.
    qv::trace::start();
    instance->interfaceKind = config->interfaceKind;
    instance->traceInstance = qv::trace::nextInstanceNumber();
    if (config->interfaceKind == qv::kEthernet) {
        instance->hardwareLayer.reset(new (std::nothrow) qv::HardwareLayer);
        if (!instance->hardwareLayer) return nullptr;
        instance->hardwareLayer->setTraceInstance(instance->traceInstance);
    } else if (config->interfaceKind == qv::kUsb) {
        // Only the low 16 bits count: 0x00010002 gives position 2, and -1 gives 65535.
        const auto position = static_cast<std::uint16_t>(config->deviceInstance & 0xFFFF);
        instance->usbLayer.reset(new (std::nothrow) qv::USBLayer(config->deviceType, position));
        if (!instance->usbLayer) return nullptr;
        instance->usbLayer->setTraceInstance(instance->traceInstance);
    }
    // A kind that is neither Ethernet nor USB arrives here with no layer set; it still yields an
    // instance, traced as "none".
    qv::traceCreate(*instance);
    // Ownership passes to the caller, who gives it back through qvconnector_destroyInstance.
    return instance.release();
}

void qvconnector_destroyInstance(ConnectorInstance* instance) { delete instance; }

QvBool qvconnector_openConnection(ConnectorInstance* instance, const char* address) {
    return qv::exportCall("openConnection", instance,
                          [&](auto& transport) { return qv::open(transport, address); });
}

QvBool qvconnector_closeConnection(ConnectorInstance* instance) {
    return qv::exportCall("closeConnection", instance,
                          [](auto& transport) { return qv::close(transport); });
}

}  // extern "C"
