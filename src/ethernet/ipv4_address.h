// The one form of address text the library accepts: four decimal octets.
#pragma once

#include <cstdint>

namespace qv {

// Reads "A.B.C.D": exactly four dot-separated parts of one to three decimal digits, each 0-255,
// nothing before, between or after them. Leading zeros are decimal ("192.168.001.010" is
// 192.168.1.10), never octal; hex, shortened forms ("127.1"), signs and spaces are refused, and
// so is the broadcast address 255.255.255.255, which no instrument can be. On success stores the
// address in host byte order (192.168.1.2 is 0xC0A80102).
bool parseIpv4Address(const char* text, std::uint32_t* hostOrderAddress);

}  // namespace qv
