// Fault injection: misbehaviours that a test can ask the simulated instrument for, so that the
// host library's handling of silent, slow, fragmented, truncated or malformed replies and of
// dropped connections can be exercised without real hardware.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvsim {

struct FaultRule {
    enum class Kind { Silent, Delay, Split, Short, BadKind, BadMarker, CloseAfter };
    Kind kind = Kind::Silent;
    int parameter = 0;              // milliseconds for Delay, request number for CloseAfter
    std::vector<int> onlyRequests;  // 1-based request numbers from "@K,L"; empty means every one
};

// Parses one --fault argument such as "silent", "delay:2500@1,3" or "close-after:2".
// Returns nullopt and fills *error with a one-line reason when the text is not valid.
std::optional<FaultRule> parseFaultRule(const std::string& text, std::string* error);

// The faults in force for one request, merged from every --fault option that covers it.
struct ActiveFaults {
    bool silent = false;
    int delayMs = 0;
    bool split = false;
    bool shortReply = false;
    bool badKind = false;
    bool badMarker = false;
    bool closeAfter = false;

    bool any() const;
    // Comma-separated names for the log, e.g. "delay:100,split"; empty when none is active.
    std::string describe() const;
};

class FaultPlan {
  public:
    FaultPlan() = default;
    explicit FaultPlan(std::vector<FaultRule> rules) : rules_(std::move(rules)) {}

    // Faults for the requestNumber-th register request (1-based) of a connection.
    ActiveFaults forRequest(int requestNumber) const;

  private:
    std::vector<FaultRule> rules_;
};

}  // namespace qvsim
