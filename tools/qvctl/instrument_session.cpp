#include "instrument_session.h"

#include "progress.h"
#include "value_text.h"

namespace qvctl {

std::int32_t usbTypeFor(const Target& target) {
    if (target.usbType) return *target.usbType;
    if (target.usbPosition >= QVCONNECTOR_USB_SLOTS) {
        throw OperationError{"USB position " + std::to_string(target.usbPosition) +
                             " is beyond the listed ones; give its type as usb:N:TYPE"};
    }
    int32_t slots[QVCONNECTOR_USB_SLOTS];
    if (!qvconnector_getQVDevices(slots)) throw OperationError{"the USB devices cannot be listed"};
    if (slots[target.usbPosition] == 0) {
        throw OperationError{"no USB instrument at position " + std::to_string(target.usbPosition) +
                             " (see qvctl usb list)"};
    }
    return slots[target.usbPosition];
}

std::string describeOpenFailure(const std::string& address, const std::vector<TraceEvent>& events) {
    const std::string attempts = describeAttempts(events);
    if (attempts.empty()) return address + ": no instrument answered on port 6653 or port 7";
    return address + ": " + attempts;
}

InstrumentSession::InstrumentSession(const Target& target, RunContext& context)
    : target_(target), context_(context) {
    ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
    if (target.usb) {
        config = {QVCONNECTOR_USB, usbTypeFor(target),
                  static_cast<std::int32_t>(target.usbPosition)};
    }
    instance_ = context.trace.createInstance(config, &number_);
    if (instance_ == nullptr) throw OperationError{"out of memory"};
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
    if (target.usb) {
        const std::string why = describeFailure(events);
        throw OperationError{"no instrument of type " + std::to_string(config.deviceType) +
                             " could be opened at USB position " +
                             std::to_string(config.deviceInstance) +
                             (why.empty() ? "" : ": " + why)};
    }
    throw OperationError{describeOpenFailure(target.text, events)};
}

InstrumentSession::~InstrumentSession() {
    if (open_) qvconnector_closeConnection(instance_);
    qvconnector_destroyInstance(instance_);
}

std::string InstrumentSession::failure(const std::string& what, std::size_t mark) const {
    const std::string why = describeFailure(context_.trace.since(mark, number_));
    return what + " failed on " + target_.text + (why.empty() ? "" : ": " + why);
}

}  // namespace qvctl
