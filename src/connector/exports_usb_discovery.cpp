// Listing the instruments attached by USB.
#include "qvconnector.h"
#include "usb/device_discovery.h"

static_assert(QVCONNECTOR_USB_SLOTS == qv::kEnumerationSlots, "the header names the slot count");

extern "C" {

QvBool qvconnector_getQVDevices(int32_t* slots) {
    if (slots == nullptr) return false;
    return qv::enumerateDevices(slots);
}

}  // extern "C"
