#include "target_address.h"

#include "value_text.h"

namespace qvctl {

std::optional<Target> parseTarget(const std::string& text, std::string* why) {
    Target target;
    const std::string usbPrefix = "usb:";
    if (text.compare(0, usbPrefix.size(), usbPrefix) == 0) {
        const std::string rest = text.substr(usbPrefix.size());
        const std::size_t colon = rest.find(':');
        const auto position = parseNumber(rest.substr(0, colon), kLastUsbPosition);
        if (!position) {
            *why = "'" + text + "': the USB position after usb: must be a number 0-" +
                   std::to_string(kLastUsbPosition);
            return std::nullopt;
        }
        if (colon != std::string::npos) {
            const auto type = parseNumber(rest.substr(colon + 1), kLastUsbType);
            if (!type || *type == 0) {
                *why = "'" + text + "': the USB instrument type in usb:N:TYPE must be 1-" +
                       std::to_string(kLastUsbType);
                return std::nullopt;
            }
            target.usbType = static_cast<std::int32_t>(*type);
        }
        target.usb = true;
        target.usbPosition = *position;
        target.text = text;
        return target;
    }
    const auto ip = parseDotted(text);
    if (!ip) {
        *why = "'" + text +
               "' is not an instrument address: give four decimal numbers 0-255 separated by "
               "dots (such as 192.168.1.9), or usb:N for a USB instrument";
        return std::nullopt;
    }
    if (*ip == 0xFFFFFFFFu) {
        *why = "'" + text + "' is the broadcast address, not an instrument's";
        return std::nullopt;
    }
    target.ip = *ip;
    target.text = formatDotted(*ip);
    return target;
}

}  // namespace qvctl
