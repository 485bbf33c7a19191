// Host names through the C library's resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "host_lookup.h"

namespace qvctl {

std::optional<std::uint32_t> lookUpIpv4(const std::string& hostName, std::string* why) {
    addrinfo hints{};
    // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid; the socket type
    // keeps an address from being listed once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(hostName.c_str(), nullptr, &hints, &found);
    // Success with an empty list counts as an unknown name; only other resolver errors add the
    // system's text.
    if (result != 0 || found == nullptr) {
        *why = result == EAI_NONAME || result == EAI_NODATA || result == EAI_FAMILY || result == 0
                   ? "no IPv4 address is known for the host name '" + hostName + "'"
                   : "the host name '" + hostName +
                         "' could not be looked up: " + ::gai_strerror(result);
        if (found != nullptr) ::freeaddrinfo(found);
        return std::nullopt;
    }
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const std::uint32_t ip = ntohl(address->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return ip;
}

}  // namespace qvctl
