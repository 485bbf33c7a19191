// The record behind the opaque ConnectorInstance handle: one owned transport, chosen by the
// interface kind at creation and never changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ethernet/hardware_layer.h"
#include "usb/usb_layer.h"

struct ConnectorInstance {
    std::int32_t interfaceKind = -1;
    int traceInstance = 0;                             // this instance's number in the wire trace
    std::unique_ptr<qv::HardwareLayer> hardwareLayer;  // only for kind 0
    std::unique_ptr<qv::USBLayer> usbLayer;            // only for kind 1
    std::atomic<bool> inUse{false};                    // a call is inside (see InstanceUse)
};

namespace qv {

constexpr std::int32_t kEthernet = 0;
constexpr std::int32_t kUsb = 1;

// The transport an export should use, or null when the instance is null or of another kind.
inline HardwareLayer* ethernetOf(ConnectorInstance* instance) {
    return instance && instance->interfaceKind == kEthernet ? instance->hardwareLayer.get()
                                                            : nullptr;
}

inline USBLayer* usbOf(ConnectorInstance* instance) {
    return instance && instance->interfaceKind == kUsb ? instance->usbLayer.get() : nullptr;
}

}  // namespace qv
