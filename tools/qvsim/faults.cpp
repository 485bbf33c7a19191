/*
 * Turns fault arguments into rules, merges the rules that cover a request into one ActiveFaults,
 * and applies its content changes to the reply bytes. A rule passes from parseFaultRule through
 * FaultPlan::forRequest to shapeReply, while the timing and closing fields are carried along for
 * the sender. ActiveFaults can express more than the rules here can ask for: forRequest leaves
 * closeBefore, extraBytes and duplicate at their defaults.
 */
#include "faults.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace qvsim {
namespace {

// Strict positive decimal integer up to 'limit'; rejects signs, spaces and trailing text.
std::optional<int> parsePositive(const std::string& text, long limit) {
    // Nine digits at most keep the value within even a 32-bit long, so strtol cannot overflow.
    // Leading zeros pass: "007" is 7.
    if (text.empty() || text.size() > 9) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 1 || value > limit) return std::nullopt;
    return static_cast<int>(value);
}

bool parseRequestList(const std::string& text, std::vector<int>* out) {
    std::size_t start = 0;
    // The comparison includes the end of the text so that an empty last piece is still parsed and
    // refused. For "1," the second pass starts at 2, the size of the text, and finds nothing.
    // After a good last piece, start is one past the size and the loop ends.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const auto number = parsePositive(text.substr(start, comma - start), 1000000);
        if (!number) return false;
        out->push_back(*number);
        start = comma + 1;
    }
    return true;
}

}  // namespace

// Cuts off the "@" list first, then splits the rest at its first colon and tries bare names, split
// with an argument, and the numbered faults in turn. "delay:2500@1,3" becomes Delay with parameter
// 2500 and onlyRequests 1 and 3. The error pointer is written only on failure and must then be
// valid.
std::optional<FaultRule> parseFaultRule(const std::string& text, std::string* error) {
    FaultRule rule;
    std::string body = text;
    const std::size_t at = text.find('@');
    if (at != std::string::npos) {
        body = text.substr(0, at);
        if (!parseRequestList(text.substr(at + 1), &rule.onlyRequests)) {
            *error = "bad request list in fault '" + text + "' (expected @K or @K,L,...)";
            return std::nullopt;
        }
    }

    const std::size_t colon = body.find(':');
    const std::string name = body.substr(0, colon);
    const std::string argument = colon == std::string::npos ? "" : body.substr(colon + 1);
    // Kept apart from the argument because "silent:" has a colon but an empty argument; it must
    // not pass for "silent".
    const bool hasArgument = colon != std::string::npos;

    struct Simple {
        const char* name;
        FaultRule::Kind kind;
    };
    static const Simple kSimple[] = {
        {"silent", FaultRule::Kind::Silent},        {"split", FaultRule::Kind::Split},
        {"short", FaultRule::Kind::Short},          {"bad-kind", FaultRule::Kind::BadKind},
        {"bad-marker", FaultRule::Kind::BadMarker},
    };
    for (const Simple& simple : kSimple) {
        // A bare "split" leaves parameter at 0, which forRequest reads as the form that trickles
        // the first bytes.
        if (name == simple.name && !hasArgument) {
            rule.kind = simple.kind;
            return rule;
        }
    }

    if (name == "split" && hasArgument) {
        // split:N:MS: the first N bytes, then MS milliseconds later the rest.
        const std::size_t second = argument.find(':');
        // For "split:3:500" the argument is "3:500", giving 3 bytes and 500 ms. With "split:3"
        // there is no second colon, so the gap is missing and the rule is refused.
        const auto at = parsePositive(argument.substr(0, second), 1024);
        const auto gap = second == std::string::npos
                             ? std::nullopt
                             : parsePositive(argument.substr(second + 1), 600000);
        if (!at || !gap) {
            *error = "fault '" + text + "' needs a byte count and a gap, e.g. split:3:500";
            return std::nullopt;
        }
        rule.kind = FaultRule::Kind::Split;
        rule.parameter = *at;
        rule.gapMs = *gap;
        return rule;
    }

    struct Numbered {
        const char* name;
        FaultRule::Kind kind;
        long limit;
        const char* example;
    };
    static const Numbered kNumbered[] = {
        {"delay", FaultRule::Kind::Delay, 600000, "delay:500"},
        {"garbage", FaultRule::Kind::Garbage, 1024, "garbage:4"},
        {"close-after", FaultRule::Kind::CloseAfter, 1000000, "close-after:2"},
    };
    for (const Numbered& numbered : kNumbered) {
        if (name != numbered.name) continue;
        // A missing argument is empty text, which parsePositive refuses, so a plain "delay" gets
        // this message and not the one for unknown faults.
        const auto number = parsePositive(argument, numbered.limit);
        if (!number) {
            *error = "fault '" + text + "' needs a positive number, e.g. " + numbered.example;
            return std::nullopt;
        }
        rule.kind = numbered.kind;
        rule.parameter = *number;
        return rule;
    }

    *error = "unknown fault '" + text +
             "' (expected silent, delay:MS, split, split:N:MS, short, bad-kind, bad-marker, "
             "garbage:N or close-after:N)";
    return std::nullopt;
}

// Relies on describe(), so a new field counts as active only once it is described there too.
bool ActiveFaults::any() const { return !describe().empty(); }

std::string ActiveFaults::describe() const {
    std::string out;
    auto add = [&out](const std::string& name) { out += (out.empty() ? "" : ",") + name; };
    if (silent) add("silent");
    if (closeBefore) add("close");
    if (delayMs > 0) add("delay:" + std::to_string(delayMs));
    if (split) add("split");
    if (splitAt > 0) add("split:" + std::to_string(splitAt) + ":" + std::to_string(splitGapMs));
    if (keepBytes == 1) add("short");
    if (keepBytes > 1) add("short:" + std::to_string(keepBytes));
    if (badKind) add("bad-kind");
    if (badMarker) add("bad-marker");
    if (extraBytes > 0) add("oversized:" + std::to_string(extraBytes));
    if (duplicate) add("duplicate");
    if (garbageBytes > 0) add("garbage:" + std::to_string(garbageBytes));
    if (closeAfter) add("close-after");
    return out;
}

// The order of the steps decides the result. Kind and marker are changed first, then the reply is
// cut, so a cut can remove the bad marker again: 02 ba with badMarker and keepBytes 1 ends as 02.
// Garbage then replaces whatever is left, extra bytes follow it, and duplicate repeats the outcome
// of all the earlier steps.
std::vector<std::uint8_t> shapeReply(std::vector<std::uint8_t> reply, const ActiveFaults& faults) {
    constexpr std::uint8_t kWrongKind = 0x04;
    constexpr std::uint8_t kWrongMarker = 0x00;
    if (reply.empty()) return reply;
    if (faults.badKind) reply.front() = kWrongKind;
    if (faults.badMarker) reply.back() = kWrongMarker;
    if (faults.keepBytes > 0 && faults.keepBytes < reply.size()) reply.resize(faults.keepBytes);

    // Noise from a small xorshift generator seeded by the fault, so a seeded run repeats exactly.
    std::uint32_t state = faults.noiseSeed | 1;
    // Xorshift never leaves a state of zero, which is why the seed has its lowest bit set.
    auto noise = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<std::uint8_t>(state);
    };
    if (faults.garbageBytes > 0) {
        reply.assign(faults.garbageBytes, 0);
        for (std::uint8_t& byte : reply) byte = noise();
    }
    for (std::size_t i = 0; i < faults.extraBytes; ++i) reply.push_back(noise());
    if (faults.duplicate) {
        // Taken before the loop because reply grows inside it; a condition on reply.size() would
        // never become false.
        const std::size_t once = reply.size();
        for (std::size_t i = 0; i < once; ++i) reply.push_back(reply[i]);
    }
    return reply;
}

// Folds the covering rules together in list order. Flags add up, the longest delay wins, and for a
// split at a byte or for garbage the last covering rule replaces earlier ones.
ActiveFaults FaultPlan::forRequest(int requestNumber) const {
    ActiveFaults active;
    for (const FaultRule& rule : rules_) {
        const auto& only = rule.onlyRequests;
        if (!only.empty() && std::find(only.begin(), only.end(), requestNumber) == only.end()) {
            continue;
        }
        switch (rule.kind) {
            case FaultRule::Kind::Silent:
                active.silent = true;
                break;
            case FaultRule::Kind::Delay:
                // Delays are not summed: delay:100 and delay:500 together wait 500 ms.
                active.delayMs = std::max(active.delayMs, rule.parameter);
                break;
            case FaultRule::Kind::Split:
                if (rule.parameter == 0) {
                    active.split = true;
                } else {
                    active.splitAt = static_cast<std::size_t>(rule.parameter);
                    active.splitGapMs = rule.gapMs;
                }
                break;
            case FaultRule::Kind::Short:
                active.keepBytes = 1;
                break;
            case FaultRule::Kind::BadKind:
                active.badKind = true;
                break;
            case FaultRule::Kind::BadMarker:
                active.badMarker = true;
                break;
            case FaultRule::Kind::Garbage:
                active.garbageBytes = static_cast<std::size_t>(rule.parameter);
                // The request number is the seed, so the same request of a connection gets the
                // same noise in every run.
                active.noiseSeed = static_cast<std::uint32_t>(requestNumber);
                break;
            case FaultRule::Kind::CloseAfter:
                // Fires on that one request only. A request list must cover it as well, so
                // "close-after:2@1" has no effect.
                if (requestNumber == rule.parameter) active.closeAfter = true;
                break;
        }
    }
    return active;
}

}  // namespace qvsim
