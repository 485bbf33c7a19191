#include "trace_reader.h"

#include <algorithm>
#include <cstdlib>

namespace qvctl {
namespace {

const std::string kPrefix = "qvconnector ";
const std::string kNoReason = "no reason in the trace";

std::vector<std::string> splitSpaces(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::optional<double> toNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

long long milliseconds(const TraceEvent& event) {
    const auto ms = event.number("ms");
    return ms && *ms > 0 ? static_cast<long long>(*ms) : 0;
}

std::string bytes(long long count) {
    return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// One connection attempt as a part of a reason, and whether it timed out or was refused.
struct AttemptPart {
    std::string text;
    std::string kind;  // "timeout", "unreachable" or "" for a connection made
};

AttemptPart connectPart(const TraceEvent& event) {
    const std::string port = "port " + event.key("port");
    const std::string result = event.key("result");
    if (result == "connected") return {port + " connected", ""};
    if (result == "refused") return {port + " refused", "unreachable"};
    if (result == "timeout") {
        return {port + " timed out after " + secondsAfter(milliseconds(event)), "timeout"};
    }
    return {port + " unreachable", "unreachable"};
}

std::optional<Reason> usbOpenReason(const TraceEvent& event) {
    const std::string result = event.key("result");
    if (result != "not-found" && result != "failed") return std::nullopt;
    const std::string where =
        " (type " + event.key("type") + ", position " + event.key("position") + ")";
    if (result == "not-found") return Reason{"USB not found" + where, "usb"};
    return Reason{"USB could not be opened" + where, "usb"};
}

Reason usbTransferReason(const TraceEvent& event) {
    const std::string result = event.key("result");
    const std::string what = event.key("dir") == "in" ? "USB reply" : "USB request";
    if (result == "timeout") return {what + " timed out", "timeout"};
    if (result == "short") return {what + " short", "usb"};
    if (result == "no-device") return {"USB device gone", "usb"};
    return {what + " failed", "usb"};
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
        if (equals == std::string::npos || equals == 0) return std::nullopt;
        event.keys[words[i].substr(0, equals)] = words[i].substr(equals + 1);
    }
    return event;
}

std::string secondsAfter(long long ms) {
    const long long tenths = (ms + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

std::string secondsWithin(long long ms) {
    if (ms < 950) return secondsAfter(ms);
    return std::to_string((ms + 500) / 1000) + " s";
}

Reason openFailureReason(const std::vector<TraceEvent>& events) {
    std::string text;
    bool timedOut = false;
    for (const TraceEvent& event : events) {
        if (event.name == "address") return {"address text invalid", "address"};
        if (event.name == "usb-open") {
            if (auto reason = usbOpenReason(event)) return *reason;
        }
        if (event.name != "connect") continue;
        const AttemptPart part = connectPart(event);
        timedOut = timedOut || part.kind == "timeout";
        text += (text.empty() ? "" : ", ") + part.text;
    }
    if (text.empty()) return {kNoReason, "unknown"};
    return {text, timedOut ? "timeout" : "unreachable"};
}

Reason accessFailureReason(const std::vector<TraceEvent>& events) {
    const TraceEvent* lastConnect = nullptr;
    for (const TraceEvent& event : events) {
        const std::string& name = event.name;
        if (name == "connect") lastConnect = &event;
        if (name == "timeout") {
            const long long got = static_cast<long long>(event.number("got").value_or(0));
            const std::string within = secondsWithin(milliseconds(event));
            if (got <= 0) return {"no reply within " + within, "timeout"};
            return {"no whole reply within " + within + " (" + bytes(got) + " arrived)", "timeout"};
        }
        if (name == "reply" && event.key("link") == "frame" && !event.key("frame").empty()) {
            const auto count = static_cast<long long>(event.key("hex").size() / 2);
            return {"reply of " + bytes(count) + ", not one frame", "garbled"};
        }
        if (name == "closed") return {"closed by the instrument", "closed"};
        if (name == "rejected") {
            return {"reply failed its checks (" + event.key("hex") + ")", "garbled"};
        }
        if (name == "send-failed") return {"request could not be sent", "unknown"};
        if (name == "discard" && event.key("cut") == "deadline") {
            return {"unasked bytes still arriving at the deadline", "garbled"};
        }
        if (name == "busy") return {"another call was under way on the instance", "unknown"};
        if (name == "resync" && event.key("how") == "reconnect" &&
            event.key("result") == "failed") {
            if (lastConnect == nullptr) return {"reconnect failed", "unknown"};
            const AttemptPart part = connectPart(*lastConnect);
            return {"reconnect failed, " + part.text, part.kind.empty() ? "unknown" : part.kind};
        }
        if (name == "usb-error") {
            const std::string what = event.key("dir") == "in" ? "USB reply" : "USB request";
            return {what + " failed (error " + event.key("code") + ")", "usb"};
        }
        if (name == "usb-transfer") return usbTransferReason(event);
        if (name == "usb-open") {
            if (auto reason = usbOpenReason(event)) return *reason;
        }
    }
    return {kNoReason, "unknown"};
}

std::string describeAttempts(const std::vector<TraceEvent>& events) {
    std::string text;
    for (const TraceEvent& event : events) {
        std::string part;
        if (event.name == "connect") part = connectPart(event).text;
        if (event.name == "probe") part = describeProbe(event);
        if (part.empty()) continue;
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

}  // namespace qvctl
