// Fault injection: misbehaviours that a test can ask the simulated instrument for, so that the
// host library's handling of silent, slow, fragmented, truncated or malformed replies and of
// dropped connections can be exercised without real hardware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

struct FaultRule {
    enum class Kind { Silent, Delay, Split, Short, BadKind, BadMarker, Garbage, CloseAfter };
    Kind kind = Kind::Silent;
    int parameter = 0;  // milliseconds for Delay, request number for CloseAfter, byte for Split,
                        // bytes for Garbage
    int gapMs = 0;      // Split at a byte only: the pause before the rest
    std::vector<int> onlyRequests;  // 1-based request numbers from "@K,L"; empty means every one
};

// Parses one --fault argument such as "silent", "delay:2500@1,3", "split:3:500", "garbage:4"
// or "close-after:2". Returns nullopt and fills *error with a one-line reason when it is not valid.
std::optional<FaultRule> parseFaultRule(const std::string& text, std::string* error);

// How one reply is to be shaped, merged from every fault that covers its request.
struct ActiveFaults {
    bool silent = false;       // send nothing
    bool closeBefore = false;  // close the connection instead of replying
    int delayMs = 0;           // wait this long before the first byte
    bool split = false;        // the first three bytes one at a time, then the rest
    std::size_t splitAt = 0;   // when > 0: this many bytes, then after splitGapMs the rest
    int splitGapMs = 0;
    std::size_t keepBytes = 0;     // when > 0: cut the reply to this many bytes
    bool badKind = false;          // command replies: wrong kind byte
    bool badMarker = false;        // command replies: wrong end marker
    std::size_t extraBytes = 0;    // oversized: this many noise bytes after the reply
    bool duplicate = false;        // the reply is sent twice
    std::size_t garbageBytes = 0;  // when > 0: this many noise bytes instead of the reply
    std::uint32_t noiseSeed = 0;   // source of the noise bytes, so that a run can be repeated
    bool closeAfter = false;       // close the connection after replying

    bool any() const;
    // Comma-separated names for the log, e.g. "delay:100,split"; empty when none is active.
    std::string describe() const;
};

// Applies the faults' changes of content to a reply (kind, marker, cut, noise, duplicate);
// timing, silence and closing are left to the sender.
std::vector<std::uint8_t> shapeReply(std::vector<std::uint8_t> reply, const ActiveFaults& faults);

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
