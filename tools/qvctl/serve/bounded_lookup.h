// Host name lookups that answer by a deadline. The system's resolver cannot be cut short, so each
// lookup runs on one of a few threads of its own and the asker waits for it only until its
// deadline; a resolver that never answers then costs those few threads, and nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qvctl {

struct LookupResult {
    std::optional<std::uint32_t> ip;  // the first IPv4 address, first octet high
    bool timedOut = false;            // the resolver had not answered by the deadline
    std::string why;                  // when ip is unset and the resolver answered
};

struct PendingLookup;

// Starts a lookup of the name, to be answered by the deadline. Lookups still queued when their
// deadline passes are dropped without reaching the resolver.
std::shared_ptr<PendingLookup> beginLookup(const std::string& hostName,
                                           std::chrono::steady_clock::time_point deadline);

// Waits for the lookup until its deadline.
LookupResult finishLookup(const std::shared_ptr<PendingLookup>& lookup);

}  // namespace qvctl
