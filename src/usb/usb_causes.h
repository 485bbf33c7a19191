// The reasons a USB call failed, in the words of docs/trace.md, noted into the record of the
// call under way (diagnostics/call_cause.h) where the USB layer finds the failure.
#pragma once

#include <cstdint>

#include "platform/usb_driver.h"

namespace qv::usbcause {

// `typeKnown`: the device type indexes the match table; `failure`: why the platform gave no
// pipe (Refusal::NotFound also when the listing has no instrument of the type there).
void openFailed(std::int32_t deviceType, std::uint16_t position, bool typeKnown,
                const platform::UsbInterfaceSet::OpenFailure& failure);
void closeFailed();
// The driver's interfaces could not be listed.
void listingFailed();
// `deviceGone`: the pipes were closed when the device went away.
void notOpen(bool deviceGone = false);
// A transfer that did not complete, in the words of its `usb-transfer` trace line: `direction`
// is "out" (the request) or "in" (the reply), `result` one of "timeout", "no-device", "short",
// "long", "unclear" or "error".
void transferEnded(const char* direction, const char* result);
// A transfer the driver took that completed with the driver's error `code`.
void driverError(const char* direction, long long code);
// The instrument was still sending reports no exchange asked for when the exchange was due.
void unaskedReportsAtDeadline();

}  // namespace qv::usbcause
