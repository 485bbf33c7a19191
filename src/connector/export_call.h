// The one wrapper every export goes through. It takes the instance's in-use flag, hands the
// instance's transport to the operation (an overload set or a generic lambda taking a
// HardwareLayer& or a USBLayer&), and, when the call fails, writes the call's `fail` trace
// line with the cause the failing layer noted. The line is written while the flag is still
// held, so it follows every other line of the call.
#pragma once

#include <cstdint>

#include "connector/connector_instance.h"
#include "connector/instance_use.h"
#include "diagnostics/call_cause.h"
#include "diagnostics/trace.h"
#include "qvconnector.h"

namespace qv {

// Writes `#instance fail call=... kind=... reason=...` when a sink takes it; `began` is when the
// call began (callBegan()), for the reason's account of what the call waited on.
void traceFailure(int instance, const char* call, const CallCause& cause, std::int64_t began);

// The monotonic time now in milliseconds when a sink takes reasons, else 0 (no clock read).
std::int64_t callBegan();

// True for a pointer the call was given; notes a null one as the call's cause.
inline bool given(const void* pointer, const char* name) {
    if (pointer != nullptr) return true;
    cause::note(FailKind::Argument, "argument %s is null", name);
    return false;
}

// For the operations that have no USB form.
inline bool unsupportedOverUsb() {
    cause::note(FailKind::Unsupported, "not supported over USB");
    return false;
}

template <typename Operation>
QvBool exportCall(const char* call, ConnectorInstance* instance, Operation&& operation) {
    trace::start();
    const std::int64_t began = callBegan();
    CallCause cause;
    const cause::CallScope scope(cause);
    if (instance == nullptr) {
        cause.note(FailKind::Argument, "null instance");
        traceFailure(0, call, cause, began);
        return false;
    }
    // The instance's number is fixed at creation; nothing else of a busy instance is read.
    const InstanceUse use(instance, call);
    bool ok = false;
    if (!use) {
        cause.note(FailKind::Busy, "another call was under way on the instance");
    } else if (HardwareLayer* ethernet = ethernetOf(instance)) {
        ok = operation(*ethernet);
    } else if (USBLayer* usb = usbOf(instance)) {
        ok = operation(*usb);
    } else {
        cause::note(FailKind::Argument, "interface kind %d unknown",
                    static_cast<int>(instance->interfaceKind));
    }
    if (!ok) traceFailure(instance->traceInstance, call, cause, began);
    return ok;
}

// Names the process in place of an instance, for the export that has none.
struct Process {};
constexpr Process kProcess{};

// The same for an export of the process rather than of an instance: its line is written on #0.
template <typename Operation>
QvBool exportCall(const char* call, Process, Operation&& operation) {
    trace::start();
    const std::int64_t began = callBegan();
    CallCause cause;
    const cause::CallScope scope(cause);
    const bool ok = operation();
    if (!ok) traceFailure(0, call, cause, began);
    return ok;
}

}  // namespace qv
