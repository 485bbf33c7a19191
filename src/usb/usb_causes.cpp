/*
 * Turns each way a USB call can fail into a kind and a short text, passed to cause::note for the
 * call under way. Failures of opening, closing and listing have functions of their own, while a
 * failed exchange is looked up in kFailures, which also supplies the words for its trace line.
 * That lookup uses the enum value as the index, so the table must stay in step with UsbFailure,
 * and a compile-time check guards the order.
 */
#include "usb/usb_causes.h"

#include <cstddef>
#include <cstdio>

#include "diagnostics/call_cause.h"
#include "platform/usb_driver.h"

namespace qv::usbcause {

void openFailed(std::int32_t deviceType, std::uint16_t position, bool typeKnown,
                const platform::UsbInterfaceSet::OpenFailure& failure) {
    using Refusal = platform::UsbInterfaceSet::Refusal;
    // Tested first because openPipes makes no lookup for a type without a match pattern: the
    // refusal it passes is then just its initial NotFound.
    if (!typeKnown) {
        cause::note(FailKind::Argument, "USB device type %d unknown", static_cast<int>(deviceType));
        return;
    }
    const int type = static_cast<int>(deviceType);
    const unsigned at = position;
    // The node, where the platform names one, is what a user gives access to or finds the
    // holder of.
    char node[sizeof failure.node + 2] = "";
    // The two extra bytes of the buffer hold the ", " in front, so the longest node still fits
    // with its terminator. Without a node the text stays empty and the InUse message closes right
    // after the position.
    if (failure.node[0] != '\0') std::snprintf(node, sizeof node, ", %s", failure.node);
    switch (failure.refusal) {
        case Refusal::Denied:
            if (failure.node[0] != '\0') {
                cause::note(FailKind::Denied,
                            "USB access denied to %s (type %d, position %u): install "
                            "qvconnector-udev or join the group plugdev",
                            failure.node, type, at);
            } else {
                // With no node to point at, the platform's error code is given instead.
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
        // openPipes sets None once the lookup has succeeded, so None here means that no pipe came
        // and no refusal was recorded. It is reported like NotFound, as traceOpen does too.
        case Refusal::None:
        case Refusal::NotFound:
            cause::note(FailKind::Usb, "USB not found (type %d, position %u)", type, at);
            return;
        case Refusal::Failed:
            break;
    }
    cause::note(FailKind::Usb, "USB could not be opened (type %d, position %u)", type, at);
}

// openPipes calls this after both pipes had opened, with the longer of the two intervals, and then
// skips openFailed, so the specific reason is not followed by a general one.
void pollingTooSlow(std::int32_t deviceType, std::uint16_t position, int intervalMs) {
    cause::note(FailKind::Usb,
                "USB endpoint polled every %d ms, slower than the %d ms served (type %d, "
                "position %u)",
                intervalMs, platform::kLongestPollMs, static_cast<int>(deviceType),
                static_cast<unsigned>(position));
}

void closeFailed() { cause::note(FailKind::Usb, "USB pipes could not be closed"); }

void listingFailed() { cause::note(FailKind::Usb, "USB devices could not be listed"); }

// USBLayer passes its deviceGone_ flag, which is set when a transfer finds the device gone and
// cleared by closePipes. The same closed pipes therefore give kind Usb after a loss, but NotOpen
// otherwise.
void notOpen(bool deviceGone) {
    if (deviceGone) {
        cause::note(FailKind::Usb, "USB device gone");
    } else {
        cause::note(FailKind::NotOpen, "USB not open");
    }
}

namespace {

// Each failed exchange: its trace words, its kind and its reason, in UsbFailure's order.
struct FailureEntry {
    UsbFailure failure;
    TransferWords words;
    FailKind kind;
    const char* reason;
};

constexpr FailureEntry kFailures[] = {
    {UsbFailure::NotOpen, {"in", "error"}, FailKind::NotOpen, "USB not open"},
    {UsbFailure::ReadOutFailed, {"in", "error"}, FailKind::Usb, "USB reply failed"},
    {UsbFailure::ReadOutGone, {"in", "no-device"}, FailKind::Usb, "USB device gone"},
    // Reports no exchange asked for kept coming for as long as the read-out may take.
    {UsbFailure::ReadOutFlooded,
     {"in", "unclear"},
     FailKind::Garbled,
     "unasked reports still arriving at the deadline"},
    {UsbFailure::WriteTimedOut, {"out", "timeout"}, FailKind::Timeout, "USB request timed out"},
    {UsbFailure::WriteFailed, {"out", "error"}, FailKind::Usb, "USB request failed"},
    {UsbFailure::WriteGone, {"out", "no-device"}, FailKind::Usb, "USB device gone"},
    {UsbFailure::WriteShort, {"out", "short"}, FailKind::Usb, "USB request short"},
    {UsbFailure::ReplyTimedOut, {"in", "timeout"}, FailKind::Timeout, "USB reply timed out"},
    {UsbFailure::ReplyFailed, {"in", "error"}, FailKind::Usb, "USB reply failed"},
    {UsbFailure::ReplyGone, {"in", "no-device"}, FailKind::Usb, "USB device gone"},
    {UsbFailure::ReplyTooLong, {"in", "long"}, FailKind::Usb, "USB reply too long"},
    // Another report came with the reply: which of them answers cannot be told.
    {UsbFailure::ReplyUnclear,
     {"in", "unclear"},
     FailKind::Garbled,
     "USB reply not told from unasked reports"},
};

// Swapping the rows of WriteGone (6) and WriteShort (7) would put value 7 at index 6, and the
// build stops here instead of transferFailed giving the wrong reason.
constexpr bool inOrder() {
    for (std::size_t i = 0; i < sizeof kFailures / sizeof kFailures[0]; ++i) {
        if (static_cast<std::size_t>(kFailures[i].failure) != i) return false;
    }
    return true;
}
static_assert(inOrder(), "kFailures lists every UsbFailure in its order");

}  // namespace

// ReplyTimedOut has the value 8, so row 8 notes kind Timeout with "USB reply timed out" and
// returns "in" and "timeout". The words point to string literals and stay valid after the call.
TransferWords transferFailed(UsbFailure failure) {
    const FailureEntry& entry = kFailures[static_cast<std::size_t>(failure)];
    cause::note(entry.kind, "%s", entry.reason);
    return entry.words;
}

// Called from the transfer functions before the exchange reaches transferFailed, and not for a
// device that went away. A read failing with code 5 gives "USB reply failed (error 5)".
void driverError(bool request, long long code) {
    cause::note(FailKind::Usb, "USB %s failed (error %lld)", request ? "request" : "reply", code);
}

}  // namespace qv::usbcause
