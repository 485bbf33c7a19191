// qvctl apply's work on one instrument of the plan: the MAC read again on the connection that
// writes, the settings written with the address last, every setting read back, and the new
// address tried until the instrument answers there (or reported as pending). What was sent and
// what was confirmed is kept step by step, so that a failure midway says exactly that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apply_plan.h"

namespace qvctl {

struct AppliedInstrument {
    enum class Status { Applied, AsDeclared, Pending, NotFound, InUse, Failed };
    const PlannedInstrument* planned = nullptr;
    Status status = Status::Failed;
    std::string reason;                 // Pending, NotFound, InUse, Failed: why
    std::vector<std::string> sent;      // "netmask 255.255.255.0": written and taken
    std::vector<std::string> readBack;  // settings read back as declared
    std::vector<std::string> notSent;
    std::optional<std::uint32_t> mixedAddress;  // half of a new address went: where to look
    std::string answersAt;                      // where it answered last
};

// How long apply waits for an instrument to answer on its new address.
constexpr int kNewAddressWaitMs = 3000;

// Applies one instrument's plan (an instrument not to change gets its status only).
AppliedInstrument applyInstrument(const PlannedInstrument& planned, RunContext& context);

const char* statusName(AppliedInstrument::Status status);  // "applied", "already as declared"

}  // namespace qvctl
