// Reading the library's wire trace (docs/trace.md) and saying in a person's words what it shows:
// which ports were tried and how each attempt ended, and why an access failed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvctl {

struct TraceEvent {
    double seconds = 0;  // monotonic clock
    int instance = 0;
    std::string name;  // "connect", "probe", "timeout", ...
    std::map<std::string, std::string> keys;

    // The value of a key, or "" when the line has none.
    std::string key(const std::string& name) const;
    // A numeric key (ms=, got=, port=, ...); nullopt when missing or not a number.
    std::optional<double> number(const std::string& name) const;
};

// One trace line without its line end; nullopt for anything that is not one.
std::optional<TraceEvent> parseTraceLine(const std::string& line);

// "port 6653 refused, port 7 timed out after 5.0 s": the connection attempts and the probe
// among the events, in order; "" when there are none.
std::string describeAttempts(const std::vector<TraceEvent>& events);

// Why an access failed: "no reply on port 7 within 2.0 s (3 bytes arrived)", "the instrument
// closed the connection on port 6653", ... from the first event that tells; "" when none does.
std::string describeFailure(const std::vector<TraceEvent>& events);

// "port 6653" for link=frame, "port 7" for link=command.
std::string linkPort(const std::string& link);

}  // namespace qvctl
