#include "trace_reader.h"

#include <algorithm>
#include <cstdlib>

#include "value_text.h"

namespace qvctl {
namespace {

const std::string kPrefix = "qvconnector ";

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

std::string afterTime(const TraceEvent& event) {
    const auto ms = event.number("ms");
    return ms ? " after " + formatDuration(*ms) : "";
}

std::string describeConnect(const TraceEvent& event) {
    const std::string port = "port " + event.key("port");
    const std::string result = event.key("result");
    if (result == "connected") return port + " connected";
    if (result == "refused") return port + " refused";
    if (result == "timeout") return port + " timed out" + afterTime(event);
    return port + " failed" + afterTime(event);
}

std::string describeProbe(const TraceEvent& event) {
    const std::string result = event.key("result");
    if (result == "text" || result == "binary") return "probe found the " + result + " encoding";
    if (result == "silent") return "probe got no answer" + afterTime(event);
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

std::string linkPort(const std::string& link) {
    if (link == "frame") return "port 6653";
    if (link == "command") return "port 7";
    return "the " + link + " link";
}

std::string describeAttempts(const std::vector<TraceEvent>& events) {
    std::string text;
    for (const TraceEvent& event : events) {
        std::string part;
        if (event.name == "connect") part = describeConnect(event);
        if (event.name == "probe") part = describeProbe(event);
        if (event.name == "address") part = "the library refused the address text";
        if (part.empty()) continue;
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

std::string describeFailure(const std::vector<TraceEvent>& events) {
    for (const TraceEvent& event : events) {
        const std::string port = linkPort(event.key("link"));
        if (event.name == "timeout") {
            const std::string got = event.key("got");
            const auto ms = event.number("ms");
            return "no reply on " + port + (ms ? " within " + formatDuration(*ms) : "") +
                   (got.empty() || got == "0" ? "" : " (" + got + " bytes arrived)");
        }
        if (event.name == "closed") return "the instrument closed the connection on " + port;
        if (event.name == "rejected") {
            return "a reply on " + port + " failed its checks (" + event.key("hex") + ")";
        }
        if (event.name == "send-failed") return "the request could not be sent on " + port;
        if (event.name == "usb-transfer") {
            const std::string result = event.key("result");
            const std::string direction = event.key("dir") == "in" ? "reply" : "request";
            if (result == "timeout") return "the USB " + direction + " timed out";
            if (result == "no-device") return "the USB device is gone";
            if (result == "short") return "the USB " + direction + " was short";
            return "the USB " + direction + " transfer failed";
        }
        if (event.name == "usb-open" && event.key("result") != "opened") {
            return event.key("result") == "not-found" ? "no such USB device"
                                                      : "the USB device could not be opened";
        }
    }
    return "";
}

}  // namespace qvctl
