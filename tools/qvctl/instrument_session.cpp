#include "instrument_session.h"

#include "progress.h"
#include "value_text.h"

namespace qvctl {

Failure plainFailure(const std::string& message, const std::string& kind) {
    return Failure{message, Reason{message, kind}};
}

std::int32_t usbTypeFor(const Target& target) {
    if (target.usbType) return *target.usbType;
    if (target.usbPosition >= QVCONNECTOR_USB_SLOTS) {
        throw OperationError{plainFailure("USB position " + std::to_string(target.usbPosition) +
                                              " is beyond the listed ones; give its type as "
                                              "usb:N:TYPE",
                                          "usb")};
    }
    int32_t slots[QVCONNECTOR_USB_SLOTS];
    if (!qvconnector_getQVDevices(slots)) {
        throw OperationError{plainFailure("the USB devices cannot be listed", "usb")};
    }
    if (slots[target.usbPosition] == 0) {
        throw OperationError{plainFailure("no USB instrument at position " +
                                              std::to_string(target.usbPosition) +
                                              " (see qvctl usb list)",
                                          "usb")};
    }
    return slots[target.usbPosition];
}

InstrumentSession::InstrumentSession(const Target& target, RunContext& context)
    : target_(target), context_(context) {
    ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
    if (target.usb) {
        config = {QVCONNECTOR_USB, usbTypeFor(target),
                  static_cast<std::int32_t>(target.usbPosition)};
    }
    instance_ = context.trace.createInstance(config, &number_);
    if (instance_ == nullptr) throw OperationError{plainFailure("out of memory", "unknown")};
    const std::size_t mark = context.trace.mark();
    {
        Progress progress(context.progress, [this](double seconds) {
            return "opening " + target_.text + " (" + formatDuration(seconds * 1000) + ")";
        });
        open_ =
            qvconnector_openConnection(instance_, target.usb ? nullptr : target.text.c_str()) != 0;
    }
    if (open_) return;
    const std::vector<TraceEvent> events = context.trace.since(mark, number_);
    qvconnector_destroyInstance(instance_);
    instance_ = nullptr;
    const Reason reason = openFailureReason(events);
    throw OperationError{Failure{"opening " + target.text + " failed: " + reason.text, reason}};
}

InstrumentSession::~InstrumentSession() {
    if (open_) qvconnector_closeConnection(instance_);
    qvconnector_destroyInstance(instance_);
}

Failure InstrumentSession::failure(const std::string& what, std::size_t mark) const {
    const Reason reason = accessFailureReason(context_.trace.since(mark, number_));
    return Failure{what + " failed on " + target_.text + ": " + reason.text, reason};
}

}  // namespace qvctl
