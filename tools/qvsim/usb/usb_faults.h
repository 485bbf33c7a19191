// Fault rules of an emulated USB instrument: how its replies, its OUT endpoint and its presence
// on the bus misbehave, on purpose or drawn from a chaos seed.
//
//   silent          no reply to the report
//   late:MS         the reply MS milliseconds after the report
//   short[:N]       only the first N bytes of the reply (default 1)
//   oversized[:N]   N noise bytes after the reply (default: one more than a packet holds)
//   noise           an unasked report of noise right after the reply
//   unasked:MS      every MS milliseconds an unasked report: the last reply again, or noise
//   untaken         the report's OUT transfer is never taken; it stays until cancelled
//   remove-after:N  the instrument leaves the bus once it took its Nth report
//   replug:MS       a removed instrument comes back MS milliseconds later
//
// silent, late, short, oversized, noise and untaken take "@K[,L...]" for the reports they
// concern (1-based, every report counted, network writes included). A driver that scripts each
// report's faults itself (a fuzzer) gives the plan a script, which takes the chaos draw's place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chaos.h"

namespace qvsim::usb {

struct UsbFaultRule {
    enum class Kind {
        Silent,
        Late,
        Short,
        Oversized,
        Noise,
        Unasked,
        Untaken,
        RemoveAfter,
        Replug
    };
    Kind kind = Kind::Silent;
    int parameter = 0;             // milliseconds, bytes or a report count; 0 for the default
    std::vector<int> onlyReports;  // empty: every report
};

// Parses one --fault argument; nullopt with a one-line *error when it is not valid.
std::optional<UsbFaultRule> parseUsbFaultRule(const std::string& text, std::string* error);

// What happens to one report and its reply.
struct ReportFaults {
    bool untaken = false;
    bool silent = false;
    int lateMs = 0;
    std::optional<std::size_t> keepBytes;  // short
    // With keepBytes: the bytes cut off follow in a packet of their own, this much later (a
    // reply split in two; only a script gives it).
    std::optional<int> restAfterMs;
    std::size_t extraBytes = 0;  // oversized
    bool noiseAfter = false;
    std::uint32_t noiseSeed = 0;

    // Comma-separated names for the log; empty when none applies.
    std::string describe() const;
};

// The rules and the chaos of one instrument, or the rules and a script.
class UsbFaultPlan {
  public:
    // The faults of one report, chosen by whoever drives the instrument: called once for each
    // report, in order, with the arguments of forReport.
    using ReportScript = std::function<ReportFaults(int reportNumber, std::size_t replySize,
                                                    std::size_t packetSize)>;

    UsbFaultPlan() = default;
    UsbFaultPlan(std::vector<UsbFaultRule> rules, const ChaosSettings& chaos, std::size_t index);
    // Each report starts from the script's faults instead of a chaos draw (the script's noise
    // seed included); the rules still apply on top.
    UsbFaultPlan(std::vector<UsbFaultRule> rules, ReportScript script);

    // The faults of the reportNumber-th report (1-based); packetSize bounds "oversized".
    ReportFaults forReport(int reportNumber, std::size_t replySize, std::size_t packetSize) const;

    int unaskedEveryMs() const { return unaskedMs_; }        // 0: none
    int removeAfterReports() const { return removeAfter_; }  // 0: never
    int replugAfterMs() const { return replugMs_; }          // 0: stays away

  private:
    std::vector<UsbFaultRule> rules_;
    ChaosSettings chaos_;
    ReportScript script_;
    std::size_t index_ = 0;
    int unaskedMs_ = 0;
    int removeAfter_ = 0;
    int replugMs_ = 0;
};

}  // namespace qvsim::usb
