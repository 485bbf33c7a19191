/*
 * Words each USB failure and passes it to cause::note with a FailKind, which separates a bad
 * argument, a timeout, pipes that are not open and garbled replies from general USB trouble. The
 * functions keep no state; callers report a failure where they detect it, and the transfer
 * functions share one helper that names the direction.
 */
#include "usb/usb_causes.h"

#include <cstring>

#include "diagnostics/call_cause.h"

namespace qv::usbcause {
namespace {

// Anything other than "out" counts as the reply.
const char* what(const char* direction) {
    return std::strcmp(direction, "out") == 0 ? "request" : "reply";
}

}  // namespace

void openFailed(std::int32_t deviceType, std::uint16_t position, bool typeKnown,
                bool anyPipeOpened) {
    if (!typeKnown) {
        cause::note(FailKind::Argument, "USB device type %d unknown", static_cast<int>(deviceType));
        return;
    }
    // Both formats take the same two arguments in the same order, so a change to one must be made
    // to the other.
    cause::note(FailKind::Usb,
                anyPipeOpened ? "USB could not be opened (type %d, position %u)"
                              : "USB not found (type %d, position %u)",
                static_cast<int>(deviceType), static_cast<unsigned>(position));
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
        // Takes "error" and any word not tested above.
        cause::note(FailKind::Usb, "USB %s failed", part);
    }
}

// The pipe functions call this before the layer calls transferEnded, so one failed transfer can be
// noted twice.
void driverError(const char* direction, long long code) {
    cause::note(FailKind::Usb, "USB %s failed (error %lld)", what(direction), code);
}

void unaskedReportsAtDeadline() {
    cause::note(FailKind::Garbled, "unasked reports still arriving at the deadline");
}

}  // namespace qv::usbcause
