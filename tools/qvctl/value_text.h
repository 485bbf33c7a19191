// Dotted addresses, MAC addresses, numbers and times as qvctl prints them (the text it reads is
// read by tools/common's text_numbers.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qvctl {

std::string formatDotted(std::uint32_t value);

// The compatible-mode address has the first dotted octet in its low byte: 192.168.1.20 is
// 0x1401A8C0 there, against 0xC0A80114 for the normal address.
std::uint32_t toCompatibleForm(std::uint32_t dottedValue);
std::string formatCompatibleDotted(std::uint32_t compatibleValue);

// 48-bit MAC as aa:bb:cc:dd:ee:ff.
std::string formatMac(std::uint64_t mac);
std::string formatHex16(std::uint16_t value);

// The time in UTC as RFC 3339 writes it, with milliseconds and the offset:
// "2026-12-24T01:02:03.456+00:00".
std::string utcTimestamp(std::chrono::system_clock::time_point time);

// Milliseconds as a person reads them: "250 ms" below a second, "5.0 s" from a second on.
std::string formatDuration(double ms);

}  // namespace qvctl
