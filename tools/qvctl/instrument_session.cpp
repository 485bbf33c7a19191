#include "instrument_session.h"

#include "cli_args.h"

namespace qvctl {
namespace {

constexpr int kLastDeviceType = 27;

// "usb:N" or "usb:N:TYPE" names the USB instrument at position N; without a type, the type is
// the one that the library lists at that position.
bool parseUsbTarget(const std::string& target, ConnectorConfig* config) {
    const std::string prefix = "usb:";
    if (target.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = target.substr(prefix.size());
    const std::size_t colon = rest.find(':');
    const auto position = parseNumber(rest.substr(0, colon), 0xFFFF, "USB position");
    std::int32_t type = 0;
    if (colon != std::string::npos) {
        type = static_cast<std::int32_t>(
            parseNumber(rest.substr(colon + 1), kLastDeviceType, "USB instrument type"));
    } else {
        if (position >= QVCONNECTOR_USB_SLOTS) {
            throw UsageError{"USB position " + std::to_string(position) +
                             " is not listed; give its type as usb:N:TYPE"};
        }
        int32_t slots[QVCONNECTOR_USB_SLOTS];
        if (!qvconnector_getQVDevices(slots)) {
            throw OperationError{"the USB devices cannot be listed"};
        }
        type = slots[position];
    }
    *config = ConnectorConfig{QVCONNECTOR_USB, type, static_cast<std::int32_t>(position)};
    return true;
}

}  // namespace

InstrumentSession::InstrumentSession(const std::string& target) : target_(target) {
    ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
    ethernet_ = !parseUsbTarget(target, &config);
    instance_ = qvconnector_createInstance(&config);
    if (instance_ == nullptr) throw OperationError{"out of memory"};
    open_ = qvconnector_openConnection(instance_, ethernet_ ? target.c_str() : nullptr) != 0;
    if (!open_) {
        qvconnector_destroyInstance(instance_);
        instance_ = nullptr;
        if (!ethernet_) {
            throw OperationError{"no instrument of type " + std::to_string(config.deviceType) +
                                 " could be opened at USB position " +
                                 std::to_string(config.deviceInstance)};
        }
        throw OperationError{"no instrument answered at " + target +
                             " (tried TCP 6653, then TCP 7)"};
    }
}

InstrumentSession::~InstrumentSession() {
    if (open_) qvconnector_closeConnection(instance_);
    qvconnector_destroyInstance(instance_);
}

void InstrumentSession::check(bool ok, const std::string& what) const {
    if (!ok) throw OperationError{what + " failed on " + target_};
}

}  // namespace qvctl
