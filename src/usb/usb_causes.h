// The reasons a USB call failed, in the words of docs/trace.md, noted into the record of the
// call under way (diagnostics/call_cause.h) where the USB layer finds the failure.
#pragma once

#include <cstdint>

#include "platform/usb_driver.h"

namespace qv {

// Why an exchange failed, each where it happens.
enum class UsbFailure {
    NotOpen,         // the pipes are not both open
    ReadOutFailed,   // a pending read completed with an error before the report went out
    ReadOutGone,     // ... with the device gone
    ReadOutFlooded,  // reports kept coming unasked past the read-out's bound: none can be told
                     // apart
    WriteTimedOut,   // the report was not taken within the exchange's time
    WriteFailed,     // the write failed
    WriteGone,       // the write found the device gone
    WriteShort,      // the report did not go out whole
    ReplyTimedOut,   // no reply within the exchange's time
    ReplyFailed,     // the reply's read completed with an error
    ReplyGone,       // the reply's read found the device gone
    ReplyTooLong,    // a reply longer than the exchange asks for
    ReplyUnclear,    // two reports came after the write: which one answers it cannot be told
};

}  // namespace qv

namespace qv::usbcause {

// `typeKnown`: the device type indexes the match table; `failure`: why the platform gave no
// pipe (Refusal::NotFound also when the listing has no instrument of the type there).
void openFailed(std::int32_t deviceType, std::uint16_t position, bool typeKnown,
                const platform::UsbInterfaceSet::OpenFailure& failure);
// The instrument's endpoint is polled every `intervalMs`, slower than the transport serves.
void pollingTooSlow(std::int32_t deviceType, std::uint16_t position, int intervalMs);
void closeFailed();
// The driver's interfaces could not be listed.
void listingFailed();
// `deviceGone`: the pipes were closed when the device went away.
void notOpen(bool deviceGone = false);
// The words of a failed exchange's `usb-transfer` trace line: `direction` "out" (the request)
// or "in" (the reply), `result` one of "timeout", "no-device", "short", "long", "unclear" or
// "error".
struct TransferWords {
    const char* direction;
    const char* result;
};

// Notes the kind and reason of an exchange that failed with `failure` (not NotOpen: notOpen
// says that) and gives its trace words, all from one table.
TransferWords transferFailed(UsbFailure failure);
// A transfer the driver took that completed with the driver's error `code`: the request's
// write, or else a read.
void driverError(bool request, long long code);

}  // namespace qv::usbcause
