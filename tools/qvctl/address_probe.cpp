/*
 * Connects to two ports on each of many addresses through a sliding window, and expands an address
 * range into the list to try. probeAddresses fills the window from the plan, waits briefly on all
 * open attempts, records what has settled, and frees the slots of finished addresses for the next
 * ones. Results are written by plan index, so the order in which addresses finish does not matter.
 */
#include "address_probe.h"

#include <chrono>
#include <memory>

#include "text_numbers.h"

namespace qvctl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidestPrefix = 16;

// Both attempts share one start time, and index names the slot in outcomes, since an entry's place
// in the window changes as others finish.
struct InFlight {
    std::size_t index = 0;
    Clock::time_point started;
    std::unique_ptr<ConnectAttempt> frame;
    std::unique_ptr<ConnectAttempt> command;
};

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Records a settled attempt once; true while it is still pending.
bool settle(const ConnectAttempt& attempt, Clock::time_point started, PortOutcome* outcome) {
    // An outcome already recorded is left alone, so its time stays that of the pass that first saw
    // it settle.
    if (outcome->state != ConnectState::Pending) return false;
    if (attempt.state() == ConnectState::Pending) return true;
    outcome->state = attempt.state();
    outcome->ms = msSince(started);
    return false;
}

}  // namespace

std::vector<AddressOutcome> probeAddresses(
    const ProbePlan& plan, const std::function<void(std::size_t, std::size_t)>& progress) {
    std::vector<AddressOutcome> outcomes(plan.addresses.size());
    std::vector<InFlight> flying;
    std::size_t next = 0;
    std::size_t done = 0;
    // A limit of 0 would start nothing, and the loop below would never end.
    const std::size_t limit = plan.maxInFlight == 0 ? 1 : plan.maxInFlight;
    while (done < outcomes.size()) {
        while (flying.size() < limit && next < outcomes.size()) {
            InFlight entry;
            entry.index = next;
            entry.started = Clock::now();
            outcomes[next].ip = plan.addresses[next];
            entry.frame = std::make_unique<ConnectAttempt>(plan.addresses[next], 6653);
            entry.command = std::make_unique<ConnectAttempt>(plan.addresses[next], 7);
            flying.push_back(std::move(entry));
            ++next;
        }
        // The list is rebuilt each round because attempts of finished addresses have been
        // destroyed since the last one.
        std::vector<ConnectAttempt*> attempts;
        for (InFlight& entry : flying) {
            attempts.push_back(entry.frame.get());
            attempts.push_back(entry.command.get());
        }
        // Wake at the earliest time limit at the latest, and often enough for the progress line.
        waitForAttempts(attempts.data(), attempts.size(), 20);

        for (std::size_t i = 0; i < flying.size();) {
            InFlight& entry = flying[i];
            AddressOutcome& outcome = outcomes[entry.index];
            const bool framePending = settle(*entry.frame, entry.started, &outcome.frame);
            const bool commandPending = settle(*entry.command, entry.started, &outcome.command);
            // Checked after both settle calls, so a connection seen in the same pass as the time
            // limit still counts.
            const bool expired = msSince(entry.started) >= plan.timeoutMs;
            if ((framePending || commandPending) && !expired) {
                ++i;
                continue;
            }
            // The state stays Pending, which tells the caller that the limit passed; only the time
            // waited is filled in.
            if (framePending) outcome.frame.ms = msSince(entry.started);
            if (commandPending) outcome.command.ms = msSince(entry.started);
            // The last entry takes the freed slot and i stays put, so the moved entry is examined
            // next.
            flying[i] = std::move(flying.back());
            flying.pop_back();
            ++done;
            if (progress) progress(done, outcomes.size());
        }
    }
    return outcomes;
}

std::optional<std::vector<std::uint32_t>> parseCidr(const std::string& text, std::string* why) {
    const std::size_t slash = text.find('/');
    const auto base = qvtools::parseDotted(text.substr(0, slash));
    const auto prefix = slash == std::string::npos
                            ? std::optional<std::uint64_t>(32)
                            : qvtools::parseNumber(text.substr(slash + 1), 32);
    if (!base || !prefix || (slash != std::string::npos && text.size() == slash + 1)) {
        *why = "'" + text + "' is not an address range: give an address and a prefix length, " +
               "such as 192.168.1.0/24";
        return std::nullopt;
    }
    if (*prefix < kWidestPrefix) {
        *why = "'" + text + "' is wider than a /16; scan at most 65536 addresses at a time";
        return std::nullopt;
    }
    // The prefix is 16 to 32 here, so the shift is at most 16 and cannot overflow.
    const std::uint32_t size = 1u << (32 - *prefix);
    const std::uint32_t first = size == 1 ? *base : *base & ~(size - 1);
    std::vector<std::uint32_t> addresses;
    // A /30 yields offsets 1 and 2 of its four addresses; a /31 yields both of its two, and a /32
    // its only one.
    const bool hostsOnly = *prefix <= 30;
    for (std::uint32_t offset = hostsOnly ? 1 : 0; offset < (hostsOnly ? size - 1 : size);
         ++offset) {
        addresses.push_back(first + offset);
    }
    return addresses;
}

}  // namespace qvctl
