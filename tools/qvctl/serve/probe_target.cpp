#include "probe_target.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "value_text.h"

namespace qvctl {
namespace {

// Letters, digits, '-' and '.' only, as DNS names are; anything else is refused before a
// lookup.
bool looksLikeHostName(const std::string& text) {
    if (text.empty() || text.size() > 253) return false;
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    });
    const bool letter = std::any_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    return plain && letter;
}

struct AddressListDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::optional<std::uint32_t> resolve(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* raw = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &raw) != 0 || raw == nullptr) {
        return std::nullopt;
    }
    const std::unique_ptr<addrinfo, AddressListDeleter> list(raw);
    const auto* address = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    return ntohl(address->sin_addr.s_addr);
}

TargetChoice parse(const std::string& text) {
    TargetChoice choice;
    std::string why;
    if (auto target = parseTarget(text, &why)) {
        choice.target = std::move(target);
        return choice;
    }
    if (!looksLikeHostName(text)) {
        choice.refusal = why;
        return choice;
    }
    const auto ip = resolve(text);
    if (!ip) {
        choice.refusal =
            "'" + text + "' is not an address, and as a host name it has no IPv4 address";
        return choice;
    }
    choice.target = parseTarget(formatDotted(*ip), &why);
    if (!choice.target)
        choice.refusal = "'" + text + "' resolves to " + formatDotted(*ip) + ": " + why;
    return choice;
}

}  // namespace

TargetChoice fleetTarget(const std::string& text) { return parse(text); }

TargetChoice allowedTarget(const std::string& text, const ServeConfig& config) {
    TargetChoice choice = parse(text);
    if (!choice.target) return choice;
    const Target& target = *choice.target;
    if (target.usb) {
        if (config.allowUsb) return choice;
        choice.refusal = "USB targets are not allowed by this exporter's configuration";
    } else {
        const bool allowed = std::any_of(config.allow.begin(), config.allow.end(),
                                         [&](const Network& n) { return n.contains(target.ip); });
        if (allowed) return choice;
        choice.refusal = target.text + (target.text == text ? "" : " (" + text + ")") +
                         " is not among the targets this exporter may reach";
    }
    choice.target.reset();
    return choice;
}

}  // namespace qvctl
