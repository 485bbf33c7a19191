#include "usb/usb_causes.h"

#include <cstdio>
#include <cstring>

#include "diagnostics/call_cause.h"

namespace qv::usbcause {
namespace {

const char* what(const char* direction) {
    return std::strcmp(direction, "out") == 0 ? "request" : "reply";
}

}  // namespace

void openFailed(std::int32_t deviceType, std::uint16_t position, bool typeKnown,
                const platform::UsbInterfaceSet::OpenFailure& failure) {
    using Refusal = platform::UsbInterfaceSet::Refusal;
    if (!typeKnown) {
        cause::note(FailKind::Argument, "USB device type %d unknown", static_cast<int>(deviceType));
        return;
    }
    const int type = static_cast<int>(deviceType);
    const unsigned at = position;
    // The node, where the platform names one, is what a user gives access to or finds the
    // holder of.
    char node[sizeof failure.node + 2] = "";
    if (failure.node[0] != '\0') std::snprintf(node, sizeof node, ", %s", failure.node);
    switch (failure.refusal) {
        case Refusal::Denied:
            if (failure.node[0] != '\0') {
                cause::note(FailKind::Denied,
                            "USB access denied to %s (type %d, position %u): install "
                            "qvconnector-udev or join the group plugdev",
                            failure.node, type, at);
            } else {
                cause::note(FailKind::Denied, "USB access denied (type %d, position %u, error %ld)",
                            type, at, failure.code);
            }
            return;
        case Refusal::InUse:
            cause::note(FailKind::InUse, "USB in use by another program (type %d, position %u%s)",
                        type, at, node);
            return;
        case Refusal::Gone:
            cause::note(FailKind::Usb, "USB device gone while opening (type %d, position %u)", type,
                        at);
            return;
        case Refusal::None:
        case Refusal::NotFound:
            cause::note(FailKind::Usb, "USB not found (type %d, position %u)", type, at);
            return;
        case Refusal::Failed:
            break;
    }
    cause::note(FailKind::Usb, "USB could not be opened (type %d, position %u)", type, at);
}

void closeFailed() { cause::note(FailKind::Usb, "USB pipes could not be closed"); }

void listingFailed() { cause::note(FailKind::Usb, "USB devices could not be listed"); }

void notOpen(bool deviceGone) {
    if (deviceGone) {
        cause::note(FailKind::Usb, "USB device gone");
    } else {
        cause::note(FailKind::NotOpen, "USB not open");
    }
}

void transferEnded(const char* direction, const char* result) {
    const char* part = what(direction);
    if (std::strcmp(result, "timeout") == 0) {
        cause::note(FailKind::Timeout, "USB %s timed out", part);
    } else if (std::strcmp(result, "no-device") == 0) {
        cause::note(FailKind::Usb, "USB device gone");
    } else if (std::strcmp(result, "short") == 0) {
        cause::note(FailKind::Usb, "USB %s short", part);
    } else if (std::strcmp(result, "long") == 0) {
        cause::note(FailKind::Usb, "USB %s too long", part);
    } else if (std::strcmp(result, "unclear") == 0) {
        // Another report came with the reply: which of them answers cannot be told.
        cause::note(FailKind::Garbled, "USB reply not told from unasked reports");
    } else {
        cause::note(FailKind::Usb, "USB %s failed", part);
    }
}

void driverError(const char* direction, long long code) {
    cause::note(FailKind::Usb, "USB %s failed (error %lld)", what(direction), code);
}

void unaskedReportsAtDeadline() {
    cause::note(FailKind::Garbled, "unasked reports still arriving at the deadline");
}

}  // namespace qv::usbcause
