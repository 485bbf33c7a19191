// The target of a probe, from the text of a request or of the fleet: a dotted address, a host
// name (resolved here to one IPv4 address, which is then checked) or usb:N.
#pragma once

#include <optional>
#include <string>

#include "serve_config.h"
#include "target_address.h"

namespace qvctl {

struct TargetChoice {
    std::optional<Target> target;
    std::string refusal;  // why not, when target is unset
};

// For /probe: the target, when the config allows it; otherwise the refusal, and nothing is
// sent anywhere (only a host name's lookup).
TargetChoice allowedTarget(const std::string& text, const ServeConfig& config);

// For the fleet, which the config names itself: any address or USB position.
TargetChoice fleetTarget(const std::string& text);

}  // namespace qvctl
