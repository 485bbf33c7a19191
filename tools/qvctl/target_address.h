// The ADDRESS word of a qvctl command: an instrument's dotted IPv4 address, or usb:N / usb:N:TYPE.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qvctl {

struct Target {
    bool usb = false;
    std::string text;                     // as the library gets it: "192.168.1.10" (leading zeros
                                          // dropped), or the usb:N text as given
    std::uint32_t ip = 0;                 // Ethernet: first octet high
    std::uint32_t usbPosition = 0;        // USB: enumeration position
    std::optional<std::int32_t> usbType;  // USB: the type given as usb:N:TYPE
};

constexpr std::int32_t kLastUsbType = 27;
constexpr std::uint32_t kLastUsbPosition = 0xFFFF;

// nullopt, with the reason in *why, for anything that is neither four decimal octets 0-255 (other
// than the broadcast address 255.255.255.255, as the library too refuses it) nor usb:N[:TYPE]; no
// name is looked up and nothing is sent.
std::optional<Target> parseTarget(const std::string& text, std::string* why);

}  // namespace qvctl
