#include "faults.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace qvsim {
namespace {

// Strict positive decimal integer up to 'limit'; rejects signs, spaces and trailing text.
std::optional<int> parsePositive(const std::string& text, long limit) {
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
        if (name == simple.name && !hasArgument) {
            rule.kind = simple.kind;
            return rule;
        }
    }

    if (name == "delay" || name == "close-after") {
        const auto number = parsePositive(argument, name == "delay" ? 600000 : 1000000);
        if (!number) {
            *error = "fault '" + text + "' needs a positive number, e.g. " +
                     (name == "delay" ? "delay:500" : "close-after:2");
            return std::nullopt;
        }
        rule.kind = name == "delay" ? FaultRule::Kind::Delay : FaultRule::Kind::CloseAfter;
        rule.parameter = *number;
        return rule;
    }

    *error = "unknown fault '" + text +
             "' (expected silent, delay:MS, split, short, bad-kind, bad-marker or close-after:N)";
    return std::nullopt;
}

bool ActiveFaults::any() const {
    return silent || delayMs > 0 || split || shortReply || badKind || badMarker || closeAfter;
}

std::string ActiveFaults::describe() const {
    std::string out;
    auto add = [&out](const std::string& name) { out += (out.empty() ? "" : ",") + name; };
    if (silent) add("silent");
    if (delayMs > 0) add("delay:" + std::to_string(delayMs));
    if (split) add("split");
    if (shortReply) add("short");
    if (badKind) add("bad-kind");
    if (badMarker) add("bad-marker");
    if (closeAfter) add("close-after");
    return out;
}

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
                active.delayMs = std::max(active.delayMs, rule.parameter);
                break;
            case FaultRule::Kind::Split:
                active.split = true;
                break;
            case FaultRule::Kind::Short:
                active.shortReply = true;
                break;
            case FaultRule::Kind::BadKind:
                active.badKind = true;
                break;
            case FaultRule::Kind::BadMarker:
                active.badMarker = true;
                break;
            case FaultRule::Kind::CloseAfter:
                if (requestNumber == rule.parameter) active.closeAfter = true;
                break;
        }
    }
    return active;
}

}  // namespace qvsim
