/*
 * Opens one instrument through the library, runs calls on it under a time limit and turns failures
 * into worded reasons. The constructor settles the target, creates an instance and opens it; the
 * other calls then go through attempt(), which hands them to the runner. A call that fails gets
 * its reason from the trace, while one that outlasts the limit gets a fixed reason and marks the
 * context abandoned. Teardown goes through the same runner, so that the instance is not destroyed
 * under a call still using it.
 */
#include "instrument_session.h"

#include "progress.h"
#include "usb_mac_lookup.h"
#include "value_text.h"

namespace qvctl {

// The message doubles as the reason's text, so output that shows the reason alone still says what
// happened.
Failure plainFailure(const std::string& message, const std::string& kind) {
    return Failure{message, Reason{message, kind}};
}

UsbListing listUsbPositions() {
    // Zeroed first, because 0 is the value that means no instrument at a position.
    UsbListing listing{};
    if (!qvconnector_getQVDevices(listing.data())) {
        throw OperationError{plainFailure("the USB devices cannot be listed", "usb")};
    }
    return listing;
}

Target usbTargetAt(std::uint32_t position, std::int32_t type) {
    Target target;
    target.usb = true;
    target.usbPosition = position;
    // With the type stored here, usbTypeFor() answers without listing the devices again.
    target.usbType = type;
    target.text = "usb:" + std::to_string(position);
    return target;
}

Reason limitReason(int limitMs) {
    // The kind "timeout" is also what makes stopsFurtherReads() give up on the remaining fields.
    return Reason{"no answer within " + formatDuration(limitMs) + " (qvctl --timeout)", "timeout"};
}

std::int32_t usbTypeFor(const Target& target) {
    // A type given with the target wins before the range check, so positions past the listing can
    // be used when written as usb:N:TYPE.
    if (target.usbType) return *target.usbType;
    // Must come before the listing is indexed, which has just QVCONNECTOR_USB_SLOTS entries.
    if (target.usbPosition >= QVCONNECTOR_USB_SLOTS) {
        throw OperationError{plainFailure("USB position " + std::to_string(target.usbPosition) +
                                              " is beyond the listed ones; give its type as "
                                              "usb:N:TYPE",
                                          "usb")};
    }
    const UsbListing slots = listUsbPositions();
    if (slots[target.usbPosition] == 0) {
        throw OperationError{plainFailure("no USB instrument at position " +
                                              std::to_string(target.usbPosition) +
                                              " (see qvctl usb list)",
                                          "usb")};
    }
    return slots[target.usbPosition];
}

InstrumentSession::InstrumentSession(const Target& target, RunContext& context)
    : target_(target),
      context_(context),
      runner_(std::make_unique<CallRunner>(context.callLimitMs)) {
    // Done before the config is built, which takes its position and type from target_.
    if (target_.usbMac && !target_.usbMacFound) {
        if (context.usbMacs != nullptr) {
            context.usbMacs->find(&target_, context);
        } else {
            findUsbMac(&target_, context);
        }
    }
    ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
    if (target_.usb) {
        // usbTypeFor() may throw; no instance exists yet at this point, so nothing has to be
        // released.
        config = {QVCONNECTOR_USB, usbTypeFor(target_),
                  static_cast<std::int32_t>(target_.usbPosition)};
    }
    instance_ = context.trace.createInstance(config, &number_);
    if (instance_ == nullptr) throw OperationError{plainFailure("out of memory", "unknown")};
    const std::string address = target_.usb ? std::string() : target_.text;
    std::optional<Failure> failed;
    {
        Progress progress(context.progress, [this](double seconds) {
            return "opening " + target_.shown() + " (" + formatDuration(seconds * 1000) + ")";
        });
        // The address is captured by value because an open left running can outlive this
        // constructor. For USB it is empty and the library gets nullptr, the config alone naming
        // the device.
        failed = attempt("opening " + target_.shown(),
                         [address](ConnectorInstance* instance, NoOutput&) {
                             return qvconnector_openConnection(
                                 instance, address.empty() ? nullptr : address.c_str());
                         });
    }
    if (!failed) {
        // Set before the MAC check: release() then closes the connection as well, and a failed
        // read is looked up and worded as one on an open instrument.
        open_ = true;
        if (target_.usbMac) checkUsbMac();
        return;
    }
    // The destructor does not run when a constructor throws, so the instance is given up here.
    release();
    throw OperationError{*failed};
}

// Guards against positions shifting between the lookup and the open: the instrument now at usb:N
// may not be the one asked for. Either outcome other than a match releases the session and is
// reported as a failed open.
void InstrumentSession::checkUsbMac() {
    std::uint64_t mac = 0;
    const auto failed = attempt(
        "reading the MAC address",
        [](ConnectorInstance* instance, std::uint64_t& out) {
            return qvconnector_MACAddrReader(instance, &out);
        },
        &mac);
    if (!failed && mac == *target_.usbMac) return;
    Reason reason;
    if (failed) {
        reason = failed->reason;
        reason.text = "its MAC could not be read again: " + reason.text;
    } else {
        reason = Reason{"the instrument at usb:" + std::to_string(target_.usbPosition) +
                            " now reports MAC " + formatMac(mac) +
                            " (instruments were plugged in or out since it was found)",
                        "usb"};
        // A differing MAC proves the kept map stale, so it is dropped; a mere read failure says
        // nothing about positions and leaves it alone.
        if (context_.usbMacs != nullptr) context_.usbMacs->forget();
    }
    release();
    throw OperationError{Failure{"opening " + target_.shown() + " failed: " + reason.text, reason}};
}

InstrumentSession::~InstrumentSession() { release(); }

// Clearing instance_ first makes a second call do nothing, so the instance is destroyed once.
void InstrumentSession::release() {
    if (instance_ == nullptr) return;
    ConnectorInstance* instance = instance_;
    const bool open = open_;
    instance_ = nullptr;
    // Captures copies instead of this, since the closure may run after the session is gone.
    auto close = [instance, open] {
        if (open) qvconnector_closeConnection(instance);
        qvconnector_destroyInstance(instance);
    };
    // After a call left running, the instance goes when that call has ended; qvctl does not wait.
    if (runner_->abandoned()) {
        // Queued behind the call still running; the limit that left it running has already set the
        // abandoned flag.
        runner_->post(close);
    } else if (!runner_->run(close)) {
        // The close itself outlasted the limit, so it too counts as a call left running.
        context_.abandoned = true;
    }
}

// The mark was taken just before the library call, so earlier failures are not picked up. While
// open_ is false the search is narrowed to openConnection, and the target is left out after
// "failed", because the opening text already names it.
Failure InstrumentSession::failure(const std::string& what, std::size_t mark) const {
    // Every instance's lines: a line lost on any of them may have been this call's.
    const std::vector<TraceEvent> events = context_.trace.since(mark, 0);
    const bool opening = !open_;
    // Each attempt is one call of the instance: its one `fail` line, whatever the export.
    const Reason reason =
        qvconnector::trace::failureReason(events, number_, opening ? "openConnection" : "");
    const std::string where = opening ? ": " : " on " + target_.shown() + ": ";
    return Failure{what + " failed" + where + reason.text, reason};
}

// Works without the trace or the call's result, which the call still running may yet write. The
// limit is dereferenced unchecked: this is reached just when run() reports a call unfinished.
Failure InstrumentSession::limitFailure(const std::string& what) {
    context_.abandoned = true;
    const Reason reason = limitReason(*runner_->limitMs());
    const std::string where = open_ ? " on " + target_.shown() + ": " : ": ";
    return Failure{what + " failed" + where + reason.text, reason};
}

}  // namespace qvctl
