// Listing the instruments attached by USB.
#include "connector/export_call.h"
#include "qvconnector.h"
#include "usb/device_discovery.h"

static_assert(QVCONNECTOR_USB_SLOTS == qv::kEnumerationSlots, "the header names the slot count");

extern "C" {

QvBool qvconnector_getQVDevices(int32_t* slots) {
    return qv::processCall("getQVDevices", [&] {
        if (!qv::given(slots, "slots")) return false;
        if (qv::enumerateDevices(slots)) return true;
        qv::cause::note(qv::FailKind::Usb, "USB devices could not be listed");
        return false;
    });
}

}  // extern "C"
