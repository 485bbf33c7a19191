// Reading the library's wire trace (docs/trace.md, format 1): the lines themselves, and a failed
// call's reason and kind as the library's own `fail` line for that call gives them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvctl {

struct TraceEvent {
    double seconds = 0;  // monotonic clock
    int instance = 0;    // 0 for the process's own line
    std::string name;    // "connect", "probe", "create", "fail", ...
    std::map<std::string, std::string> keys;

    // The value of a key, or "" when the line has none.
    std::string key(const std::string& name) const;
    // A numeric key (ms=, got=, port=, ...); nullopt when missing or not a number.
    std::optional<double> number(const std::string& name) const;
};

// One trace line without its line end; nullopt for anything that is not one.
std::optional<TraceEvent> parseTraceLine(const std::string& line);

// A failure's reason and its kind: the library's kinds ("timeout", "unreachable", "closed",
// "garbled", "usb", "address", "busy", "not-open", "unsupported", "argument"), or "unknown"
// when the trace does not say.
struct Reason {
    std::string text;
    std::string kind;
};

// An instance's handle as `create` lines write it: "0x" and lower-case hex.
std::string handleText(const void* handle);

// The number the latest `create` line for this handle gives its instance; nullopt when no
// such line is among the events.
std::optional<int> instanceNumber(const std::vector<TraceEvent>& events, const void* handle);

// Why a call failed, from its `fail` line among the events (the call's name without the
// qvconnector_ prefix; any call when empty; the latest such line when there are several).
// Without one the reason says that the trace has none, and whether lines were lost.
Reason failureReason(const std::vector<TraceEvent>& events, const std::string& call = "");

// failureReason() of an open, and of any other call.
Reason openFailureReason(const std::vector<TraceEvent>& events);
Reason accessFailureReason(const std::vector<TraceEvent>& events);

// The connection attempts and the probe among the events, for doctor and scan: "port 6653
// refused, port 7 connected, probe found the text encoding"; "" when there are none.
std::string describeAttempts(const std::vector<TraceEvent>& events);

// Times as the trace's reasons write them: "5.0 s" after a measured time, "2 s" within a bound.
std::string secondsAfter(long long ms);
std::string secondsWithin(long long ms);

}  // namespace qvctl
