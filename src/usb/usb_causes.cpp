#include "usb/usb_causes.h"

#include <cstring>

#include "diagnostics/call_cause.h"

namespace qv::usbcause {
namespace {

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
    cause::note(FailKind::Usb,
                anyPipeOpened ? "USB could not be opened (type %d, position %u)"
                              : "USB not found (type %d, position %u)",
                static_cast<int>(deviceType), static_cast<unsigned>(position));
}

void closeFailed() { cause::note(FailKind::Usb, "USB pipes could not be closed"); }

void listingFailed() { cause::note(FailKind::Usb, "USB devices could not be listed"); }

void notOpen() { cause::note(FailKind::NotOpen, "USB not open"); }

void transferFailed(const char* direction, const platform::TransferResult& failed) {
    switch (failed.status) {
        case platform::TransferStatus::Timeout:
            cause::note(FailKind::Timeout, "USB %s timed out", what(direction));
            return;
        case platform::TransferStatus::Gone:
            cause::note(FailKind::Usb, "USB device gone");
            return;
        case platform::TransferStatus::Ok:
        case platform::TransferStatus::EndOfPipe:
        case platform::TransferStatus::Failed:
            break;
    }
    cause::note(FailKind::Usb, "USB %s failed", what(direction));
}

void driverError(const char* direction, long long code) {
    cause::note(FailKind::Usb, "USB %s failed (error %lld)", what(direction), code);
}

void requestShort() { cause::note(FailKind::Usb, "USB request short"); }

void unaskedReportsAtDeadline() {
    cause::note(FailKind::Garbled, "unasked reports still arriving at the deadline");
}

}  // namespace qv::usbcause
