// The ADDRESS word of a qvctl command: an instrument's dotted IPv4 address, a host name,
// usb:N / usb:N:TYPE, or usb:mac=aa:bb:cc:dd:ee:ff.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qvctl {

struct Target {
    bool usb = false;
    std::string hostName;                 // a host name as given, "" otherwise; until it is
                                          // resolved (resolveHostName) text is "" and ip 0
    std::string text;                     // as the library gets it: "192.168.1.10" (leading
                                          // zeros dropped), or the usb:N text as given
    std::uint32_t ip = 0;                 // Ethernet: first octet high
    std::uint32_t usbPosition = 0;        // USB: enumeration position
    std::optional<std::int32_t> usbType;  // USB: the type given as usb:N:TYPE
    // USB by usb:mac=: the MAC the instrument must report. Until the position is found
    // (usb_mac_lookup.h) usbPosition and usbType mean nothing and usbMacFound is false; once
    // found, every open of the position reads the MAC again and fails when it differs.
    std::optional<std::uint64_t> usbMac;
    bool usbMacFound = false;

    // How messages name it: "192.168.1.10", "usb:0", "lab-7 (192.168.1.10)" for a host name,
    // "usb:mac=02:51:56:00:00:01 (usb:1)" for a MAC once its position is found.
    std::string shown() const;
};

constexpr std::int32_t kLastUsbType = 27;
constexpr std::uint32_t kLastUsbPosition = 0xFFFF;

// nullopt, with the reason in *why, for anything that is none of: four decimal octets 0-255
// (other than the broadcast address 255.255.255.255, which the library too refuses), a host name
// (letters, digits and hyphens in dot-separated labels, not all of them numbers, so that no
// numeric form such as 127.1 or 0x7f.1 reaches a resolver), usb:N[:TYPE], usb:mac=MAC (six
// two-digit hex groups separated by colons). Nothing is looked up here; a host name is resolved
// later, by resolveHostName (host_lookup.h), a MAC by findUsbMac (usb_mac_lookup.h).
std::optional<Target> parseTarget(const std::string& text, std::string* why);

}  // namespace qvctl
