// The target of a probe, from the text of a request or of the fleet: a dotted address, a host
// name (resolved here, by the probe's deadline, to one IPv4 address, which is then checked) or
// usb:N.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bounded_lookup.h"
#include "serve_config.h"
#include "target_address.h"

namespace qvctl {

struct TargetChoice {
    std::optional<Target> target;
    std::string refusal;          // why not, when target is unset
    bool lookupTimedOut = false;  // a host name the resolver had not answered for in time
};

// A target whose host name, if any, is being looked up.
struct TargetInLookup {
    std::string text;
    TargetChoice choice;
    std::shared_ptr<PendingLookup> lookup;  // null when there is nothing to look up
};

// Parses the text and begins the lookup of a host name, to be answered by the deadline.
TargetInLookup beginTarget(const std::string& text, std::chrono::steady_clock::time_point deadline);

// Waits for the lookup, at most until its deadline. A refusal never tells what a name resolves
// to: the answer goes to whoever asked.
TargetChoice finishTarget(const TargetInLookup& pending);

// For /probe: the target, when the config allows it; otherwise the refusal, and nothing is
// sent anywhere (only a host name's lookup).
TargetChoice allowedTarget(const std::string& text, const ServeConfig& config,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace qvctl
