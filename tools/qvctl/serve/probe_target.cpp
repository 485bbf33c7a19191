/*
 * Turns the text of a target into a choice that holds either a usable target or the refusal to
 * show. Both entry points go through one parser that also resolves host names; the one for
 * requests then holds the resulting address against the allowed networks, or a USB target against
 * its flag. A refusal leaves the target unset, so callers need test nothing else.
 */
#include "probe_target.h"

#include <algorithm>

#include "host_lookup.h"
#include "text_numbers.h"
#include "value_text.h"

namespace qvctl {
namespace {

// A target as qvctl takes it everywhere; a host name resolved here, so that what is checked
// against the allowed networks is the address the library will be given.
TargetChoice parse(const std::string& text) {
    TargetChoice choice;
    std::string why;
    choice.target = parseTarget(text, &why);
    if (!choice.target) {
        choice.refusal = why;
        return choice;
    }
    Target& target = *choice.target;
    if (target.hostName.empty()) return choice;
    const auto ip = lookUpIpv4(target.hostName, &why);
    // parseTarget refuses the broadcast address only when written in dots; a name may still
    // resolve to it, hence the second check.
    if (!ip || *ip == qvtools::kBroadcastAddress) {
        choice.refusal =
            "'" + text + "' is not an address, and as a host name it has no usable IPv4 address";
        choice.target.reset();
        return choice;
    }
    target.ip = *ip;
    // hostName stays set beside the address, so shown() can give both.
    target.text = formatDotted(*ip);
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
        // With an empty allow list any_of is false, so each Ethernet target is refused.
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
