// Reading the library's wire trace (docs/trace.md, format 1) and deriving from it, in the words
// that page fixes, why an open or an access failed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvctl {

struct TraceEvent {
    double seconds = 0;  // monotonic clock
    int instance = 0;    // 0 for the process's own line
    std::string name;    // "connect", "probe", "timeout", ...
    std::map<std::string, std::string> keys;

    // The value of a key, or "" when the line has none.
    std::string key(const std::string& name) const;
    // A numeric key (ms=, got=, port=, ...); nullopt when missing or not a number.
    std::optional<double> number(const std::string& name) const;
};

// One trace line without its line end; nullopt for anything that is not one.
std::optional<TraceEvent> parseTraceLine(const std::string& line);

// A failure's reason and its kind ("timeout", "unreachable", "closed", "garbled", "usb",
// "address" or "unknown").
struct Reason {
    std::string text;
    std::string kind;
};

// Why an open failed: "port 6653 refused, port 7 timed out after 5.0 s", "address text
// invalid", "USB not found (type 3, position 0)", or "no reason in the trace".
Reason openFailureReason(const std::vector<TraceEvent>& events);

// Why an access failed, from the first line that tells: "no reply within 2 s", "reply of 3
// bytes, not one frame", "closed by the instrument", ..., or "no reason in the trace".
Reason accessFailureReason(const std::vector<TraceEvent>& events);

// The connection attempts and the probe among the events, for doctor and scan: "port 6653
// refused, port 7 connected, probe found the text encoding"; "" when there are none.
std::string describeAttempts(const std::vector<TraceEvent>& events);

// Times as the reasons write them: "5.0 s" after a measured time, "2 s" within a bound.
std::string secondsAfter(long long ms);
std::string secondsWithin(long long ms);

}  // namespace qvctl
