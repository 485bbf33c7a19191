// The one reading of numbers and dotted addresses that qvctl and qvsim share, so that both tools
// take the same text the same way, and the way the library takes address text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvtools {

// Decimal ("42", leading zeros allowed: "010" is 10), or hexadecimal after 0x or 0X ("0x2a");
// nothing else: no sign, spaces, suffix or empty digits. nullopt unless the value is at most max.
std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max);

// Four dot-separated decimal octets of one to three digits each, 0-255, nothing before, between
// or after them: the form the library accepts as address text. Leading zeros are decimal, never
// octal ("192.168.001.010" is 192.168.1.10); hex, shortened forms ("127.1"), signs and spaces
// are refused. The value has the first octet high (192.168.1.2 is 0xC0A80102).
// 255.255.255.255 is read like any other value: a netmask may be all ones, while the library
// refuses it as an instrument's address (see kBroadcastAddress).
std::optional<std::uint32_t> parseDotted(std::string_view text);

constexpr std::uint32_t kBroadcastAddress = 0xFFFFFFFFu;

// A MAC address as qvctl prints one: six two-digit hex groups separated by colons
// ("02:51:56:00:00:01", either case), nothing else. The 48-bit value has the first group high.
std::optional<std::uint64_t> parseMac(std::string_view text);

}  // namespace qvtools
