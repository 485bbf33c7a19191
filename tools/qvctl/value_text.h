// Numbers, dotted addresses and MAC addresses as qvctl reads and prints them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qvctl {

// Decimal, or hexadecimal with 0x; nullopt unless it fits [0, max].
std::optional<std::uint32_t> parseNumber(const std::string& text, std::uint32_t max);

// Four decimal octets 0-255 separated by dots, each of one to three digits ("192.168.1.2";
// leading zeros read as decimal, so "192.168.001.010" is 192.168.1.10), to the value with the
// first octet high. Anything else is nullopt.
std::optional<std::uint32_t> parseDotted(const std::string& text);

std::string formatDotted(std::uint32_t value);

// The compatible-mode address has the first dotted octet in its low byte: 192.168.1.20 is
// 0x1401A8C0 there, against 0xC0A80114 for the normal address.
std::uint32_t toCompatibleForm(std::uint32_t dottedValue);
std::string formatCompatibleDotted(std::uint32_t compatibleValue);

// 48-bit MAC as aa:bb:cc:dd:ee:ff.
std::string formatMac(std::uint64_t mac);
std::string formatHex16(std::uint16_t value);

// Milliseconds as a person reads them: "250 ms" below a second, "5.0 s" from a second on.
std::string formatDuration(double ms);

}  // namespace qvctl
