// Trying TCP 6653 and TCP 7 on many addresses at once, for scan: a bounded number of connection
// attempts in flight, each address given a time limit of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tcp_probe.h"

namespace qvctl {

struct PortOutcome {
    ConnectState state = ConnectState::Pending;  // Pending: still unsettled at the time limit
    double ms = 0;                               // until it settled, or the limit
};

struct AddressOutcome {
    std::uint32_t ip = 0;
    PortOutcome frame;    // TCP 6653
    PortOutcome command;  // TCP 7
    bool responds() const {
        return frame.state == ConnectState::Connected || command.state == ConnectState::Connected;
    }
};

struct ProbePlan {
    std::vector<std::uint32_t> addresses;
    int timeoutMs = 500;            // per address, both ports together
    std::size_t maxInFlight = 256;  // addresses at once (two attempts each)
};

// Every address of the plan, in the plan's order. progress(done, total) is called after each
// address is settled.
std::vector<AddressOutcome> probeAddresses(
    const ProbePlan& plan, const std::function<void(std::size_t, std::size_t)>& progress);

// "192.168.1.0/24" to its host addresses (network and broadcast addresses left out below /31);
// nullopt, with the reason in *why, for malformed text or a range wider than a /16.
std::optional<std::vector<std::uint32_t>> parseCidr(const std::string& text, std::string* why);

}  // namespace qvctl
