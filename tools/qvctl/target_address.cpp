/*
 * Decides which kind of instrument address a word is and fills a Target from it, without looking
 * anything up. The "usb:" prefix is tried first and is final, then dotted IPv4, then a host name.
 * That order matters because the host name test refuses names made only of numbers, so a malformed
 * numeric address ends in an error and not in a name lookup. Failures return nullopt with a reason
 * that quotes the input.
 */
#include "target_address.h"

#include <algorithm>

#include "text_numbers.h"
#include "value_text.h"

namespace qvctl {
namespace {

constexpr std::size_t kLongestHostName = 253;
constexpr std::size_t kLongestLabel = 63;

bool isAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A label a resolver could read as a number (decimal, octal, or hex after 0x).
bool looksNumeric(const std::string& label) {
    std::size_t start = 0;
    // Hex digits count only after this prefix: "0x7f" looks numeric, "7f" does not. A bare "0x"
    // has nothing left to test and counts as numeric too.
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) start = 2;
    for (std::size_t i = start; i < label.size(); ++i) {
        const char c = label[i];
        const bool digit = c >= '0' && c <= '9';
        const bool hex = start == 2 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        if (!digit && !hex) return false;
    }
    return true;
}

// Labels of letters, digits and inner hyphens, 1-63 characters each, 253 in all, one trailing
// dot allowed; at least one label that no resolver reads as a number.
bool isHostName(const std::string& text) {
    std::string name = text;
    // The dot is removed from a copy for checking only; parseTarget stores the name as typed.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > kLongestHostName) return false;
    bool anyName = false;
    std::size_t start = 0;
    // The bound includes name.size() so that a dot left at the end produces an empty last label,
    // which is refused: "lab.." is cut to "lab." and fails on its second label.
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::string label = name.substr(start, dot - start);
        if (label.empty() || label.size() > kLongestLabel) return false;
        if (!isAlnum(label.front()) || !isAlnum(label.back())) return false;
        for (const char c : label) {
            if (!isAlnum(c) && c != '-') return false;
        }
        // One non-numeric label is enough: "10.lab" passes, "127.1" does not.
        anyName = anyName || !looksNumeric(label);
        start = dot + 1;
    }
    return anyName;
}

std::optional<Target> parseUsb(const std::string& text, std::string* why) {
    Target target;
    const std::string rest = text.substr(4);  // after "usb:"
    // Tested before the position, since "mac=" could never parse as a number. compare accepts a
    // shorter string and simply finds it unequal.
    if (rest.compare(0, 4, "mac=") == 0) {
        target.usbMac = qvtools::parseMac(rest.substr(4));
        if (!target.usbMac) {
            *why = "'" + text +
                   "': the MAC after usb:mac= must be six two-digit hex numbers separated by "
                   "colons, such as 02:51:56:00:00:01";
            return std::nullopt;
        }
        target.usb = true;
        // Rebuilt from the parsed MAC, whereas the usb:N form below keeps the user's own text.
        target.text = "usb:mac=" + formatMac(*target.usbMac);
        return target;
    }
    const std::size_t colon = rest.find(':');
    // For "usb:3:5", rest is "3:5" and the colon is at 1, giving position 3 and type 5. Without a
    // colon, substr takes the whole rest.
    const auto position = qvtools::parseNumber(rest.substr(0, colon), kLastUsbPosition);
    if (!position) {
        *why = "'" + text + "': the USB position after usb: must be a number 0-" +
               std::to_string(kLastUsbPosition);
        return std::nullopt;
    }
    if (colon != std::string::npos) {
        const auto type = qvtools::parseNumber(rest.substr(colon + 1), kLastUsbType);
        // parseNumber is given only an upper limit, so zero needs its own test.
        if (!type || *type == 0) {
            *why = "'" + text + "': the USB instrument type in usb:N:TYPE must be 1-" +
                   std::to_string(kLastUsbType);
            return std::nullopt;
        }
        target.usbType = static_cast<std::int32_t>(*type);
    }
    target.usb = true;
    target.usbPosition = static_cast<std::uint32_t>(*position);
    target.text = text;
    return target;
}

}  // namespace

// The MAC is tested first because its position is worth showing only once usbMacFound is set. A
// host name stands alone while text is still empty, that is, before it is resolved.
std::string Target::shown() const {
    if (usbMac) return usbMacFound ? text + " (usb:" + std::to_string(usbPosition) + ")" : text;
    if (hostName.empty()) return text;
    return text.empty() ? hostName : hostName + " (" + text + ")";
}

std::optional<Target> parseTarget(const std::string& text, std::string* why) {
    if (text.compare(0, 4, "usb:") == 0) return parseUsb(text, why);
    Target target;
    if (const auto ip = qvtools::parseDotted(text)) {
        // Refused here with its own message; falling through would give the general one, which
        // would not say why a well-formed address is wrong.
        if (*ip == qvtools::kBroadcastAddress) {
            *why = "'" + text + "' is the broadcast address, not an instrument's";
            return std::nullopt;
        }
        target.ip = *ip;
        target.text = formatDotted(*ip);
        return target;
    }
    // Only hostName is set: ip stays 0 and text empty until the name is resolved.
    if (isHostName(text)) {
        target.hostName = text;
        return target;
    }
    *why = "'" + text +
           "' is not an instrument address: give four decimal numbers 0-255 separated by dots "
           "(such as 192.168.1.9), a host name, usb:N for the USB instrument at position N, or "
           "usb:mac=MAC for the one that reports that MAC";
    return std::nullopt;
}

}  // namespace qvctl
