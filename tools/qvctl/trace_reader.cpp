/*
 * Parses trace lines into events and words them for people. parseTraceLine() splits a line into
 * time, instance number, name and key=value pairs, and rejects the whole line if a part does not
 * fit. The other functions work on lists of such events, oldest first: failure reasons and
 * instance numbers are searched from the newest back, while describeAttempts() goes forward to
 * tell the attempts in order. Nothing here keeps state between calls.
 */
#include "trace_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace qvctl {
namespace {

const std::string kPrefix = "qvconnector ";
const std::string kNoReason = "no reason in the trace";

std::vector<std::string> splitSpaces(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        // find() gives npos after the last space, and min() turns that into the end of the text.
        // Runs of spaces yield no empty words.
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// The whole text must be a number: "12" passes, while "12ms" gives nullopt because strtod stops
// before the end.
std::optional<double> toNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// A missing, malformed or negative ms counts as 0, and a fraction is cut off.
long long milliseconds(const TraceEvent& event) {
    const auto ms = event.number("ms");
    return ms && *ms > 0 ? static_cast<long long>(*ms) : 0;
}

// A value written with each space as '_' (reasons hold no '_' of their own).
std::string spaced(std::string value) {
    std::replace(value.begin(), value.end(), '_', ' ');
    return value;
}

std::string connectPart(const TraceEvent& event) {
    const std::string port = "port " + event.key("port");
    const std::string result = event.key("result");
    if (result == "connected") return port + " connected";
    if (result == "refused") return port + " refused";
    if (result == "timeout") return port + " timed out after " + secondsAfter(milliseconds(event));
    // Any result not named above, a missing one included, is told as unreachable.
    return port + " unreachable";
}

std::string describeProbe(const TraceEvent& event) {
    const std::string result = event.key("result");
    if (result == "text" || result == "binary") return "probe found the " + result + " encoding";
    if (result == "silent") return "probe got no answer after " + secondsAfter(milliseconds(event));
    if (result == "closed") return "the instrument closed the connection during the probe";
    return "probe: " + result;
}

}  // namespace

std::string TraceEvent::key(const std::string& name) const {
    const auto found = keys.find(name);
    return found == keys.end() ? "" : found->second;
}

std::optional<double> TraceEvent::number(const std::string& name) const {
    return toNumber(key(name));
}

std::optional<TraceEvent> parseTraceLine(const std::string& line) {
    if (line.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    const std::vector<std::string> words = splitSpaces(line.substr(kPrefix.size()));
    // Ensures that words[2] exists and that at least one character follows the '#', which the
    // lines below rely on. For example, "qvconnector 1.25 #3 connect port=7" gives seconds 1.25,
    // instance 3, name "connect" and key port with value "7".
    if (words.size() < 3 || words[1].size() < 2 || words[1][0] != '#') return std::nullopt;
    TraceEvent event;
    const auto seconds = toNumber(words[0]);
    const auto instance = toNumber(words[1].substr(1));
    if (!seconds || !instance || *instance < 0) return std::nullopt;
    event.seconds = *seconds;
    event.instance = static_cast<int>(*instance);
    event.name = words[2];
    for (std::size_t i = 3; i < words.size(); ++i) {
        const std::size_t equals = words[i].find('=');
        // A word without '=' or with nothing before it rejects the line. An empty value is
        // allowed, a value may itself contain '=', and a repeated key keeps its last value.
        if (equals == std::string::npos || equals == 0) return std::nullopt;
        event.keys[words[i].substr(0, equals)] = words[i].substr(equals + 1);
    }
    return event;
}

std::string handleText(const void* handle) {
    static const char kDigits[] = "0123456789abcdef";
    auto value = reinterpret_cast<std::uintptr_t>(handle);
    std::string digits;
    // The loop body runs once even for a null handle, which gives "0x0". Digits come lowest first
    // and go in at the front: 31 yields 'f', then '1', so "0x1f".
    do {
        digits.insert(digits.begin(), kDigits[value % 16]);
        value /= 16;
    } while (value != 0);
    return "0x" + digits;
}

std::optional<int> instanceNumber(const std::vector<TraceEvent>& events, const void* handle) {
    const std::string text = handleText(handle);
    // Searched from the newest back, because a handle can be used again after its instance is
    // destroyed.
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        if (event->name == "create" && event->key("handle") == text) return event->instance;
    }
    return std::nullopt;
}

// Walks back from the newest event and stops at the first matching `fail` line that has a reason;
// one without a reason is passed over for an older one. The lost counts added up on the way are
// used only when no line matches, so by then they cover all the events: 3 lost lines give "no
// reason in the trace (3 lines lost)".
Reason failureReason(const std::vector<TraceEvent>& events, const std::string& call) {
    long long lost = 0;
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        lost += static_cast<long long>(event->number("lost").value_or(0));
        if (event->name != "fail" || (!call.empty() && event->key("call") != call)) continue;
        const std::string text = spaced(event->key("reason"));
        if (!text.empty())
            return {text, event->key("kind").empty() ? "unknown" : event->key("kind")};
    }
    if (lost == 0) return {kNoReason, "unknown"};
    return {kNoReason + " (" + std::to_string(lost) + (lost == 1 ? " line" : " lines") + " lost)",
            "unknown"};
}

Reason openFailureReason(const std::vector<TraceEvent>& events) {
    return failureReason(events, "openConnection");
}

Reason accessFailureReason(const std::vector<TraceEvent>& events) { return failureReason(events); }

// Events other than connect and probe leave part empty and are skipped, so they add no stray
// comma.
std::string describeAttempts(const std::vector<TraceEvent>& events) {
    std::string text;
    for (const TraceEvent& event : events) {
        std::string part;
        if (event.name == "connect") part = connectPart(event);
        if (event.name == "probe") part = describeProbe(event);
        if (part.empty()) continue;
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

std::string secondsAfter(long long ms) {
    // Rounds to the nearest tenth in whole numbers: 4960 becomes 50 tenths, printed as "5.0 s".
    const long long tenths = (ms + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string secondsWithin(long long ms) {
    // From 950 ms on, secondsAfter() would round up to "1.0 s", so whole seconds take over there:
    // 949 gives "0.9 s", 950 gives "1 s" and 1500 gives "2 s".
    if (ms < 950) return secondsAfter(ms);
    return std::to_string((ms + 500) / 1000) + " s";
}

}  // namespace qvctl
