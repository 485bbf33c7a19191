// Host names through Winsock's resolver.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "host_lookup.h"

namespace qvctl {

std::optional<std::uint32_t> lookUpIpv4(const std::string& hostName, std::string* why) {
    // Winsock must be started before getaddrinfo can work. The static initializer runs once, on
    // the first call, even with several threads, and later calls reuse its result, a failure
    // included.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) {
        *why = "the host name '" + hostName + "' could not be looked up: Winsock did not start";
        return std::nullopt;
    }
    addrinfo hints{};
    // Limits the results to IPv4, which the cast to sockaddr_in below depends on.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(hostName.c_str(), nullptr, &hints, &found);
    // A name without an IPv4 address gets the plain message; other failures carry the Winsock
    // error number.
    if (result != 0 || found == nullptr) {
        *why = result == WSAHOST_NOT_FOUND || result == WSANO_DATA || result == 0
                   ? "no IPv4 address is known for the host name '" + hostName + "'"
                   : "the host name '" + hostName + "' could not be looked up (error " +
                         std::to_string(result) + ")";
        if (found != nullptr) ::freeaddrinfo(found);
        return std::nullopt;
    }
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const std::uint32_t ip = ntohl(address->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return ip;
}

}  // namespace qvctl
