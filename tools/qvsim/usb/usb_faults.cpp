/*
 * Turns fault texts into rules and works out, report by report, which faults apply.
 * parseUsbFaultRule checks one text against the kRules table; the rules then go into a
 * UsbFaultPlan, whose constructor copies the values that concern the whole instrument into fields
 * read through accessors. forReport starts from the faults of a script or a chaos draw and lays
 * the rules on top. The ReportFaults it returns is what the instrument carries out, and describe
 * names it for the log.
 */
#include "usb_faults.h"

#include <algorithm>
#include <cstdlib>

#include "text_numbers.h"

namespace qvsim::usb {
namespace {

// A positive number up to `limit`, read as every qvsim option reads numbers.
std::optional<int> positive(const std::string& text, long limit) {
    const auto value = qvtools::parseNumber(text, static_cast<std::uint64_t>(limit));
    // Zero is refused here whatever the limit; the limits passed in, at most 1000000, keep the
    // cast to int within range.
    if (!value || *value < 1) return std::nullopt;
    return static_cast<int>(*value);
}

// One row of the rule grammar. The limit is the largest value accepted and goes unread for None;
// perReport says whether an @ list is allowed.
struct RuleName {
    const char* name;
    UsbFaultRule::Kind kind;
    enum { None, Optional, Required } argument;
    long limit;
    bool perReport;
};

// A new row also needs its name in kExpected and, for a fault of single reports, an effect in
// forReport's switch.
constexpr RuleName kRules[] = {
    {"silent", UsbFaultRule::Kind::Silent, RuleName::None, 0, true},
    {"late", UsbFaultRule::Kind::Late, RuleName::Required, 600000, true},
    {"short", UsbFaultRule::Kind::Short, RuleName::Optional, 1024, true},
    {"oversized", UsbFaultRule::Kind::Oversized, RuleName::Optional, 4096, true},
    {"noise", UsbFaultRule::Kind::Noise, RuleName::None, 0, true},
    {"unasked", UsbFaultRule::Kind::Unasked, RuleName::Required, 600000, false},
    {"untaken", UsbFaultRule::Kind::Untaken, RuleName::None, 0, true},
    {"remove-after", UsbFaultRule::Kind::RemoveAfter, RuleName::Required, 1000000, false},
    {"replug", UsbFaultRule::Kind::Replug, RuleName::Required, 600000, false},
};

constexpr char kExpected[] =
    "expected silent, late:MS, short[:N], oversized[:N], noise, unasked:MS, untaken, "
    "remove-after:N or replug:MS";

}  // namespace

// The @ list is cut off first, then the name is split from its value: late:250@2,5 gives the name
// late, the value 250 and the reports 2 and 5.
std::optional<UsbFaultRule> parseUsbFaultRule(const std::string& text, std::string* error) {
    UsbFaultRule rule;
    std::string body = text;
    const std::size_t at = text.find('@');
    if (at != std::string::npos) {
        body = text.substr(0, at);
        const std::string list = text.substr(at + 1);
        std::size_t start = 0;
        // With <= an empty piece still gets a pass, so a bare @ or a trailing comma hands positive
        // an empty string instead of ending the loop unnoticed.
        while (start <= list.size()) {
            const std::size_t comma = std::min(list.find(',', start), list.size());
            const auto number = positive(list.substr(start, comma - start), 1000000);
            if (!number) {
                *error = "bad report list in fault '" + text + "' (expected @K or @K,L,...)";
                return std::nullopt;
            }
            rule.onlyReports.push_back(*number);
            start = comma + 1;
        }
    }
    const std::size_t colon = body.find(':');
    const std::string name = body.substr(0, colon);
    const bool hasArgument = colon != std::string::npos;
    const std::string argument = hasArgument ? body.substr(colon + 1) : "";
    for (const RuleName& known : kRules) {
        if (name != known.name) continue;
        rule.kind = known.kind;
        if (!known.perReport && !rule.onlyReports.empty()) {
            *error = "fault '" + text + "' concerns no single report and takes no @ list";
            return std::nullopt;
        }
        if (hasArgument && known.argument == RuleName::None) {
            *error = "fault '" + name + "' takes no value";
            return std::nullopt;
        }
        // An optional value left out skips this and keeps parameter at 0, which forReport reads as
        // the default. A required one left out comes in here with an empty argument.
        if (hasArgument || known.argument == RuleName::Required) {
            const auto number = positive(argument, known.limit);
            if (!number) {
                *error = "fault '" + text + "' needs a number from 1 to " +
                         std::to_string(known.limit) + ", e.g. " + name + ":100";
                return std::nullopt;
            }
            rule.parameter = *number;
        }
        return rule;
    }
    *error = "unknown USB fault '" + text + "' (" + kExpected + ")";
    return std::nullopt;
}

std::string ReportFaults::describe() const {
    std::string out;
    auto add = [&out](const std::string& name) { out += (out.empty() ? "" : ",") + name; };
    if (untaken) add("untaken");
    if (silent) add("silent");
    if (lateMs > 0) add("late:" + std::to_string(lateMs));
    if (keepBytes) add("short:" + std::to_string(*keepBytes));
    if (keepBytes && restAfterMs) add("rest-after:" + std::to_string(*restAfterMs));
    if (extraBytes > 0) add("oversized:" + std::to_string(extraBytes));
    if (noiseAfter) add("noise");
    return out;
}

UsbFaultPlan::UsbFaultPlan(std::vector<UsbFaultRule> rules, const ChaosSettings& chaos,
                           std::size_t index)
    : rules_(std::move(rules)), chaos_(chaos), index_(index) {
    // When one of these kinds is given twice, the last rule wins.
    for (const UsbFaultRule& rule : rules_) {
        if (rule.kind == UsbFaultRule::Kind::Unasked) unaskedMs_ = rule.parameter;
        if (rule.kind == UsbFaultRule::Kind::RemoveAfter) removeAfter_ = rule.parameter;
        if (rule.kind == UsbFaultRule::Kind::Replug) replugMs_ = rule.parameter;
    }
}

UsbFaultPlan::UsbFaultPlan(std::vector<UsbFaultRule> rules, ReportScript script)
    : UsbFaultPlan(std::move(rules), ChaosSettings{}, 0) {
    script_ = std::move(script);
}

ReportFaults UsbFaultPlan::forReport(int reportNumber, std::size_t replySize,
                                     std::size_t packetSize) const {
    ReportFaults faults;
    // Made from the report number and the instrument's index alone, so a rerun gets the same
    // noise. The product wraps as unsigned; a script or a chaos draw replaces this seed.
    faults.noiseSeed = static_cast<std::uint32_t>(reportNumber * 2654435761u + index_);
    if (script_) faults = script_(reportNumber, replySize, packetSize);
    // The TCP chaos, drawn for the frame port, read in USB terms: a reply cut or split becomes
    // a short or late one, extra or duplicated bytes a longer reply or a report after it, a
    // connection closed before the reply a report never taken.
    const Chaos chaos(chaos_);
    // A report that earns no reply gets no chaos draw, so only a rule or a script can leave it
    // untaken.
    if (chaos.enabled() && replySize > 0) {
        RequestPosition position;
        position.instrument = index_;
        position.connection = 1;
        position.request = reportNumber;
        const ActiveFaults drawn = chaos.forRequest(position, replySize);
        faults.noiseSeed = drawn.noiseSeed;
        faults.silent = drawn.silent;
        // The longer of the two times, not their sum.
        faults.lateMs = std::max(drawn.delayMs, drawn.splitGapMs);
        if (drawn.keepBytes > 0) faults.keepBytes = drawn.keepBytes;
        // Fills the packet first, then passes it by the drawn amount: with a packet of 64, an
        // uncut reply of 6 and 3 drawn bytes, 61 are added to make 67. This relies on packetSize
        // being at least replySize.
        if (drawn.extraBytes > 0) faults.extraBytes = packetSize - replySize + drawn.extraBytes;
        faults.noiseAfter = drawn.duplicate || drawn.garbageBytes > 0 || drawn.closeAfter;
        faults.untaken = drawn.closeBefore;
    }
    // Rules set faults and never clear them: the longer delay wins, while a short or oversized
    // rule replaces the count that was there before.
    for (const UsbFaultRule& rule : rules_) {
        const auto& only = rule.onlyReports;
        if (!only.empty() && std::find(only.begin(), only.end(), reportNumber) == only.end()) {
            continue;
        }
        switch (rule.kind) {
            case UsbFaultRule::Kind::Silent:
                faults.silent = true;
                break;
            case UsbFaultRule::Kind::Late:
                faults.lateMs = std::max(faults.lateMs, rule.parameter);
                break;
            case UsbFaultRule::Kind::Short:
                faults.keepBytes =
                    static_cast<std::size_t>(rule.parameter > 0 ? rule.parameter : 1);
                break;
            case UsbFaultRule::Kind::Oversized:
                // The default passes the packet by one byte: for a packet of 64 and an uncut reply
                // of 20, 45 more make 65. The min keeps the unsigned subtraction from wrapping
                // when the reply is larger than the packet.
                faults.extraBytes = rule.parameter > 0
                                        ? static_cast<std::size_t>(rule.parameter)
                                        : packetSize + 1 - std::min(replySize, packetSize);
                break;
            case UsbFaultRule::Kind::Noise:
                faults.noiseAfter = true;
                break;
            case UsbFaultRule::Kind::Untaken:
                faults.untaken = true;
                break;
            case UsbFaultRule::Kind::Unasked:
            case UsbFaultRule::Kind::RemoveAfter:
            case UsbFaultRule::Kind::Replug:
                break;
        }
    }
    return faults;
}

}  // namespace qvsim::usb
