#include "trace_reader.h"

namespace qvctl {
namespace {

// A missing, malformed or negative ms counts as 0, and a fraction is cut off.
long long milliseconds(const TraceEvent& event) {
    const auto ms = event.number("ms");
    return ms && *ms > 0 ? static_cast<long long>(*ms) : 0;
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
