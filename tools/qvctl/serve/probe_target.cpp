/*
 * Turns the text of a target into something that may be probed, or into a refusal. beginTarget
 * parses the text and starts the lookup of a host name; finishTarget waits for that lookup and
 * puts the resolved address in place of the name; allowedTarget runs the two in turn and then
 * applies the configuration's limits. Each step hands on a TargetChoice in which either target is
 * set or refusal says why it is not.
 */
#include "probe_target.h"

#include <algorithm>

#include "text_numbers.h"
#include "value_text.h"

namespace qvctl {

TargetInLookup beginTarget(const std::string& text,
                           std::chrono::steady_clock::time_point deadline) {
    TargetInLookup pending;
    pending.text = text;
    std::string why;
    pending.choice.target = parseTarget(text, &why);
    if (!pending.choice.target) {
        pending.choice.refusal = why;
    } else if (!pending.choice.target->hostName.empty()) {
        pending.lookup = beginLookup(pending.choice.target->hostName, deadline);
    }
    return pending;
}

TargetChoice finishTarget(const TargetInLookup& pending) {
    TargetChoice choice = pending.choice;
    // No lookup was begun for a refused text, a dotted address or a USB target, so the parser's
    // choice stands as it is.
    if (!pending.lookup) return choice;
    const LookupResult found = finishLookup(pending.lookup);
    if (found.timedOut) {
        choice.target.reset();
        choice.lookupTimedOut = true;
        choice.refusal = "the host name '" + pending.text + "' was not resolved in time";
    } else if (!found.ip || *found.ip == qvtools::kBroadcastAddress) {
        choice.target.reset();
        choice.refusal = "'" + pending.text +
                         "' is not an address, and as a host name it has no usable IPv4 address";
    } else {
        // What is checked against the allowed networks is the address the library is given.
        choice.target->ip = *found.ip;
        choice.target->text = formatDotted(*found.ip);
    }
    return choice;
}

TargetChoice allowedTarget(const std::string& text, const ServeConfig& config,
                           std::chrono::steady_clock::time_point deadline) {
    TargetChoice choice = finishTarget(beginTarget(text, deadline));
    if (!choice.target) return choice;
    const Target& target = *choice.target;
    if (target.usb) {
        if (config.allowUsb) return choice;
        choice.refusal = "USB targets are not allowed by this exporter's configuration";
    } else {
        // Runs after the lookup, so a host name is judged by its resolved address. An empty allow
        // list matches nothing and so refuses every address.
        const bool allowed = std::any_of(config.allow.begin(), config.allow.end(),
                                         [&](const Network& n) { return n.contains(target.ip); });
        if (allowed) return choice;
        choice.refusal = "'" + text + "' is not among the targets this exporter may reach";
    }
    // Clearing the target is what makes this a refusal; the reference taken above must not be used
    // after it.
    choice.target.reset();
    return choice;
}

}  // namespace qvctl
