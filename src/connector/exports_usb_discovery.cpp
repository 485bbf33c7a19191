// Listing the instruments attached by USB.
#include "connector/export_call.h"
#include "qvconnector.h"
#include "usb/device_discovery.h"
#include "usb/usb_causes.h"

static_assert(QVCONNECTOR_USB_SLOTS == qv::kEnumerationSlots, "the header names the slot count");

extern "C" {

QvBool qvconnector_getQVDevices(int32_t* slots) {
    // Listing needs no instance, so kProcess is passed in its place. A null slots is turned away
    // before enumerateDevices runs, and a failed listing notes its cause before returning false.
    return qv::exportCall("getQVDevices", qv::kProcess, [&] {
        if (!qv::given(slots, "slots")) return false;
        if (qv::enumerateDevices(slots)) return true;
        qv::usbcause::listingFailed();
        return false;
    });
}

}  // extern "C"
