// A host name resolved to one IPv4 address, so that the library only ever sees dotted text. One
// source per platform (getaddrinfo on POSIX and on Winsock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qvctl {

// The first IPv4 address the system's resolver gives for the name (first octet high); nullopt,
// with the reason in *why ("no IPv4 address is known for the host name 'lab-7'"), when it gives
// none.
std::optional<std::uint32_t> lookUpIpv4(const std::string& hostName, std::string* why);

}  // namespace qvctl
