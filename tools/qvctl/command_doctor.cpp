// qvctl doctor ADDRESS [--json]: the way to one instrument checked step by step, with the times,
// for a person on the phone with support: the address text, TCP 6653 and TCP 7 each on their
// own, the library's open with the protocol and encoding it found, the identity and settings, a
// few timed register reads; then a verdict and the next thing to try. Over USB: the device found
// at its position, its type, the open, and the reports.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "address_probe.h"
#include "commands.h"
#include "instrument_state.h"
#include "json_output.h"
#include "output.h"
#include "progress.h"
#include "usb_access.h"
#include "value_text.h"

namespace qvctl {
namespace {

// Default for the port probe when --timeout is not given.
constexpr int kPortTimeoutMs = 5000;
constexpr int kTimedReads = 10;
constexpr std::uint32_t kTimedRegister = 9;  // firmware revision: read-only, on every instrument
// Compared with the worst read, not the median, so one slow answer is enough to fail the check.
constexpr double kSlowReadMs = 500;

struct Check {
    std::string name;
    bool ok = false;
    std::string detail;
    std::optional<double> ms;
    std::optional<Failure> failure;  // why it failed, when a failure tells
};

// Filled step by step by one of the two diagnose functions and printed at the end by runDoctor.
// The checks keep the order in which they were made, and that order decides which failure leads
// the JSON.
struct Report {
    std::vector<Check> checks;
    std::string verdict;
    std::string next;
    Json extra = Json::object();  // settings, timings

    // Returns a reference to the new check so that a caller can attach a failure in the same
    // statement. It must not be kept: the next add may reallocate the vector and leave it
    // dangling.
    Check& add(std::string name, bool ok, std::string detail, std::optional<double> ms = {}) {
        checks.push_back({std::move(name), ok, std::move(detail), ms, std::nullopt});
        return checks.back();
    }
    bool allOk() const {
        return std::all_of(checks.begin(), checks.end(), [](const Check& c) { return c.ok; });
    }
};

// Uses the steady clock, so a change of the system time during a check cannot distort the duration
// or make it negative.
double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

std::string portDetail(const PortOutcome& outcome) {
    switch (outcome.state) {
        case ConnectState::Connected:
            return "connected in " + formatDuration(outcome.ms);
        case ConnectState::Refused:
            return "refused in " + formatDuration(outcome.ms);
        case ConnectState::Failed:
            return "failed after " + formatDuration(outcome.ms);
        // Leaves the switch for the shared return below, which also gives the function a result
        // for a value outside the listed states.
        case ConnectState::Pending:
            break;
    }
    return "no answer within " + formatDuration(outcome.ms);
}

// Reads one register a few times and adds the median and worst time; stops at a time-out, which
// the next reads would only repeat.
void timeReads(InstrumentSession& session, Report* report) {
    // Holds answered reads only, so the time spent on a failed read does not enter the median or
    // the worst value.
    std::vector<double> times;
    std::optional<Failure> firstError;
    int tried = 0;
    for (int i = 0; i < kTimedReads; ++i) {
        ++tried;
        const auto started = std::chrono::steady_clock::now();
        const auto error = session.attempt<RegisterArea>(
            "reading register 9", [](ConnectorInstance* instance, RegisterArea& output) {
                return qvconnector_accessRegister(instance, 0, 0, kTimedRegister, output.words);
            });
        if (error && !firstError) firstError = error;
        if (!error) times.push_back(msSince(started));
        // For example, two answers followed by a time-out leave tried at 3 and two times, so
        // failed is 1 and the detail starts "2 of 3 reads answered" and ends by saying that the
        // other reads were not tried.
        if (error && stopsFurtherReads(error->reason)) break;
    }
    const int failed = tried - static_cast<int>(times.size());
    std::sort(times.begin(), times.end());
    std::string detail =
        std::to_string(times.size()) + " of " + std::to_string(tried) + " reads answered";
    if (!times.empty()) {
        // Relies on the sort above. With an even count this takes the upper of the two middle
        // values: of ten times, index 5, the sixth smallest. The last element is the worst.
        const double median = times[times.size() / 2];
        detail += ", median " + formatDuration(median) + ", worst " + formatDuration(times.back());
        report->extra["readMedianMs"] = median;
        report->extra["readWorstMs"] = times.back();
    }
    // Dereferencing firstError is sound here: a read either adds a time or has an error, so failed
    // above zero means that the first error was stored.
    if (failed > 0) detail += "; " + firstError->message;
    if (tried < kTimedReads) detail += "; the other reads were not tried";
    report->extra["readsFailed"] = failed;
    // Strictly above the limit, so a worst read of exactly 500 ms still passes. A check that fails
    // for slowness alone has no failure attached, and its JSON item therefore carries no reason or
    // kind.
    const bool slow = !times.empty() && times.back() > kSlowReadMs;
    report->add("register reads", failed == 0 && !slow, detail).failure = firstError;
}

// True when the reads ended at a failure that further requests would only repeat.
bool readSettings(InstrumentSession& session, Report* report) {
    const std::vector<FieldValue> values = readFields(session, false);
    std::string detail;
    std::optional<Failure> firstError;
    Json settings = Json::object();
    int failed = 0;
    bool stopped = false;
    for (const FieldValue& value : values) {
        settings[fieldJsonName(value.field)] = fieldJson(value);
        detail += (detail.empty() ? "" : ", ") + std::string(fieldLabel(value.field)) + " " +
                  formatField(value);
        // A skipped field can carry a failure too, but it was not itself tried; counting it would
        // report one cause several times. Skipped fields are summed up separately by
        // skippedSummary.
        if (value.failure && !value.skipped) {
            ++failed;
            if (!firstError) firstError = value.failure;
            // Once set it stays set, so a later field that fails for a milder reason cannot hide
            // that the instrument stopped answering.
            stopped = stopped || stopsFurtherReads(value.failure->reason);
        }
    }
    report->extra["settings"] = settings;
    const std::string skipped = skippedSummary(values);
    // The detail lists every field even when some failed; the first failure's message and the
    // summary of skipped fields are appended. firstError is dereferenced only in the branch where
    // failed is above zero, which guarantees that it holds a value.
    report
        ->add("identity and settings", failed == 0,
              failed == 0
                  ? detail
                  : detail + "; " + firstError->message + (skipped.empty() ? "" : "; " + skipped))
        .failure = firstError;
    return stopped;
}

// The timed reads, unless the settings already showed that the instrument does not answer.
void timeReadsUnlessStopped(InstrumentSession& session, bool stopped, Report* report) {
    if (!stopped) {
        timeReads(session, report);
        return;
    }
    // Reads that were not tried count as failed, so the JSON has the same key whether timeReads
    // ran or not.
    report->extra["readsFailed"] = kTimedReads;
    report->add("register reads", false, "not tried: the instrument did not answer above");
}

// Builds the text from trace events in order. A successful connect replaces the text and a probe
// appends to it, so a connect to port 6653 followed by a probe gives "frame protocol on TCP 6653,
// probe: " and its result. A connected port other than 6653 is described as TCP 7. Without such
// events the text is empty, and the caller writes "opened" instead.
std::string protocolOf(const std::vector<TraceEvent>& events) {
    std::string protocol;
    for (const TraceEvent& event : events) {
        if (event.name == "connect" && event.key("result") == "connected") {
            protocol = event.key("port") == "6653" ? "frame protocol on TCP 6653"
                                                   : "command protocol on TCP 7";
        }
        if (event.name == "probe") protocol += ", probe: " + event.key("result");
    }
    return protocol;
}

// Goes from the outside in: ports first, then the library's open, then requests. Each stage needs
// the one before, so closed ports or a failed open set the verdict and return early.
void diagnoseEthernet(const CommandLine& line, RunContext& context, Report* report) {
    const Target& target = line.target;
    // Recorded as passed without a test: the target in the command line already holds the address,
    // and the line shows what the text or host name was read as.
    report->add("address text", true,
                target.hostName.empty() ? "read as " + target.text
                                        : target.hostName + " resolved to " + target.text);

    ProbePlan plan;
    plan.addresses = {target.ip};
    plan.timeoutMs = line.timeoutMs.value_or(kPortTimeoutMs);
    AddressOutcome ports;
    {
        // Lives in its own block so that it is destroyed as soon as the probe returns, before the
        // checks are recorded. The callback captures by reference, which holds because the target
        // outlives the block.
        Progress progress(context.progress, [&](double seconds) {
            return "trying TCP 6653 and TCP 7 on " + target.text + " (" +
                   formatDuration(seconds * 1000) + ")";
        });
        ports = probeAddresses(plan, {}).front();
    }
    report->add("TCP 6653 (frame protocol)", ports.frame.state == ConnectState::Connected,
                portDetail(ports.frame), ports.frame.ms);
    report->add("TCP 7 (command protocol)", ports.command.state == ConnectState::Connected,
                portDetail(ports.command), ports.command.ms);
    // One open port is enough for the library; the other one is not a fault.
    if (ports.responds()) {
        for (Check& check : report->checks) {
            // A position of 0 makes this a "starts with" test. The port checks are recognised by
            // their names, so renaming them where they are added would break this loop and the one
            // below.
            if (check.name.rfind("TCP", 0) != 0 || check.ok) continue;
            // Without this, allOk would be false and the exit code a failure for an instrument
            // that works. If 6653 connects and 7 is refused, the check for 7 becomes ok and its
            // detail keeps "refused in" with the time, followed by the note.
            check.ok = true;
            check.detail += " (not needed: the other port answers)";
        }
    }
    if (!ports.responds()) {
        for (Check& check : report->checks) {
            if (check.name.rfind("TCP", 0) != 0) continue;
            const bool frame = check.name.find("6653") != std::string::npos;
            const PortOutcome& outcome = frame ? ports.frame : ports.command;
            const std::string text = std::string("port ") + (frame ? "6653 " : "7 ") + check.detail;
            // Only a connect still pending at the limit is a "timeout"; a refused or otherwise
            // failed one is "unreachable". The text names the port, because the failure may be
            // shown apart from its check.
            check.failure = Failure{
                text,
                Reason{text, outcome.state == ConnectState::Pending ? "timeout" : "unreachable"}};
        }
        // Both ports must refuse. A refusal is itself an answer from the address, so the advice is
        // about power and a wrong address; if either port stayed silent or failed otherwise, the
        // advice turns to the cable and the subnet.
        const bool refused = ports.frame.state == ConnectState::Refused &&
                             ports.command.state == ConnectState::Refused;
        report->verdict =
            refused ? "nothing listens at " + target.text : target.text + " does not answer";
        report->next = refused ? "check that the instrument is powered and that " + target.text +
                                     " is its address; 'qvctl scan' over its subnet finds it"
                               : "check the cable and that this computer is on the "
                                 "instrument's subnet; then 'qvctl scan' over that subnet";
        return;
    }

    // Taken before the session is made, so that protocolOf sees the events of this open and none
    // from earlier work. The start time is also kept outside the try, since the catch reports how
    // long the failed open took.
    const std::size_t mark = context.trace.mark();
    const auto started = std::chrono::steady_clock::now();
    try {
        InstrumentSession session(target, context);
        // Measured before any setting is read, so the figure covers the open alone.
        const double openMs = msSince(started);
        const std::string protocol = protocolOf(session.eventsSince(mark));
        report->add(
            "open", true,
            (protocol.empty() ? std::string("opened") : protocol) + " in " + formatDuration(openMs),
            openMs);
        const bool stopped = readSettings(session, report);
        timeReadsUnlessStopped(session, stopped, report);
    } catch (const OperationError& error) {
        report->add("open", false, error.failure.message, msSince(started)).failure = error.failure;
        report->verdict = "the instrument accepts connections but the library could not open it";
        report->next =
            "run 'qvctl doctor " + target.text + " --trace' and send its output to support";
        return;
    }
    // Takes in the port checks as amended above: a closed second port does not spoil the verdict,
    // while a failed setting or a slow read does.
    if (report->allOk()) {
        report->verdict = "the instrument answers and every check passed";
        report->next = "nothing to do";
    } else {
        report->verdict = "the instrument opens but some requests fail or are slow";
        report->next =
            "look for another program using the instrument, or a busy network; run "
            "'qvctl doctor " +
            target.text + " --trace' and send its output to support";
    }
}

// The device node the library named when an open failed, if it named one.
std::string nodeOfOpen(const std::vector<TraceEvent>& events) {
    // The last usb-open event wins, so after several attempts the node is that of the latest one.
    // It stays empty if the trace has no such event.
    std::string node;
    for (const TraceEvent& event : events) {
        if (event.name == "usb-open") node = event.key("node");
    }
    return node;
}

// The verdict and the fix for an open that failed, by its cause: for access denied what the
// user trips over (see usb_access.h), for in use the process that holds the instrument.
void adviseOnUsbOpen(const Failure& failure, const std::string& node, Report* report) {
    // The kind decides the branch. For "denied" and "in-use" a further check is added after the
    // failed "open" one, with the same failure attached, so the report shows both the error and
    // its explanation. Any other kind gets general advice and no extra check.
    const std::string& kind = failure.reason.kind;
    if (kind == "denied") {
        const Advice advice = accessAdvice(usbNodeFacts(node));
        report->add("access", false, advice.detail).failure = failure;
        report->verdict = "this user may not open the USB instrument";
        report->next = advice.next;
        return;
    }
    if (kind == "in-use") {
        const Advice advice = holderAdvice(node, nodeHolders(node));
        report->add("in use", false, advice.detail).failure = failure;
        report->verdict = "another program holds the USB instrument";
        report->next = advice.next;
        return;
    }
    report->verdict = "the USB instrument could not be opened";
    report->next =
        "unplug it and plug it in again; run with --trace and send the output to "
        "support";
}

// Looks at the device list before opening, so that a missing driver, an empty position and a
// failed open lead to different advice. Results go into the same Report as the Ethernet route.
void diagnoseUsb(const CommandLine& line, RunContext& context, Report* report) {
    const Target& target = line.target;
    int32_t slots[QVCONNECTOR_USB_SLOTS];
    const bool listed = qvconnector_getQVDevices(slots) != 0;
    // The slots are read only after a successful listing, because the array is not initialised
    // before the call. A position past the end of the array counts as empty, and 0 stands for no
    // instrument.
    const std::int32_t foundType =
        listed && target.usbPosition < QVCONNECTOR_USB_SLOTS ? slots[target.usbPosition] : 0;
    report
        ->add("USB devices listed", listed, listed ? "listed" : "the USB devices cannot be listed")
        .failure =
        listed ? std::nullopt
               : std::optional<Failure>(plainFailure("the USB devices cannot be listed", "usb"));
    if (!listed) {
        report->verdict = "the USB devices cannot be listed";
        report->next = "check that the USB driver is installed and that you may use the device";
        return;
    }
    report->add("device found", foundType != 0,
                foundType != 0 ? "type " + std::to_string(foundType) + " at position " +
                                     std::to_string(target.usbPosition)
                               : "no instrument at position " + std::to_string(target.usbPosition));
    // A different type is recorded as a failed check but does not end the diagnosis; the open
    // below is still tried and tells more.
    if (target.usbType && foundType != 0 && *target.usbType != foundType) {
        report->add("type", false,
                    "position " + std::to_string(target.usbPosition) + " holds type " +
                        std::to_string(foundType) + ", not " + std::to_string(*target.usbType));
    }
    // Stops at an empty position only when no type was asked for. With a type given, the open is
    // tried even though "device found" failed, and its result is added to the report.
    if (foundType == 0 && !target.usbType) {
        report->verdict = "no USB instrument at position " + std::to_string(target.usbPosition);
        report->next = "plug it in, and see 'qvctl usb list' for the positions";
        return;
    }
    // Marked before the open, so the reports counted below include those sent while opening as
    // well as those of the reads.
    const std::size_t mark = context.trace.mark();
    try {
        InstrumentSession session(target, context);
        report->add("open", true, "pipes opened");
        const bool stopped = readSettings(session, report);
        timeReadsUnlessStopped(session, stopped, report);
        int requests = 0;
        int replies = 0;
        for (const TraceEvent& event : session.eventsSince(mark)) {
            // The comparison adds 1 for a matching event and 0 otherwise. With 12 requests and 11
            // replies the check fails and reads "12 reports sent, 11 answered".
            requests += event.name == "usb-request";
            replies += event.name == "usb-reply";
        }
        // Without a traced request there is nothing to compare, and 0 of 0 would otherwise show up
        // as a passed check.
        if (requests > 0) {
            report->add("reports", replies == requests,
                        std::to_string(requests) + " reports sent, " + std::to_string(replies) +
                            " answered");
        }
    } catch (const OperationError& error) {
        report->add("open", false, error.failure.message).failure = error.failure;
        // The events come from the context's trace because the session declared in the try block
        // no longer exists here.
        adviseOnUsbOpen(error.failure, nodeOfOpen(context.trace.since(mark, 0)), report);
        return;
    }
    report->verdict = report->allOk() ? "the USB instrument answers and every check passed"
                                      : "the USB instrument opens but some reports fail";
    report->next = report->allOk() ? "nothing to do"
                                   : "try another cable or port; run with --trace and send the "
                                     "output to support";
}

}  // namespace

int runDoctor(const CommandLine& line, RunContext& context) {
    Report report;
    if (line.target.usb) {
        diagnoseUsb(line, context, &report);
    } else {
        diagnoseEthernet(line, context, &report);
    }
    if (line.json) {
        Json checks = Json::array();
        // A report with a failed check is a failure too: the first failure told leads it, and
        // each failed check carries its own reason and kind.
        Json object = Json::object();
        for (const Check& check : report.checks) {
            Json item = {{"check", check.name}, {"ok", check.ok}, {"detail", check.detail}};
            item["ms"] = check.ms ? Json(*check.ms) : Json(nullptr);
            if (check.failure && !check.ok) {
                item["reason"] = check.failure->reason.text;
                item["kind"] = check.failure->reason.kind;
                // Only the first failed check that has a failure fills the object; later ones find
                // it no longer empty.
                if (object.empty()) object = failureJson(*check.failure);
            }
            checks.push_back(item);
        }
        // These keys are set after the loop on purpose: set earlier, they would make the object
        // non-empty and the first failure would never be put in.
        object["address"] = line.target.text;
        object["ok"] = report.allOk();
        object["checks"] = checks;
        // Settings and timings become top-level keys beside the checks. The verdict and next step
        // are written afterwards, so an extra of the same name could not replace them.
        for (const auto& [key, value] : report.extra.items()) object[key] = value;
        object["verdict"] = report.verdict;
        object["next"] = report.next;
        printJson(object);
    } else {
        for (const Check& check : report.checks) {
            // The widths line up the columns: "ok" is padded to the length of "FAIL", and 26
            // leaves room for "TCP 6653 (frame protocol)", the longest check name at 25
            // characters.
            std::fprintf(out(), "%-4s %-26s %s\n", check.ok ? "ok" : "FAIL", check.name.c_str(),
                         check.detail.c_str());
        }
        std::fprintf(out(), "verdict: %s\nnext:    %s\n", report.verdict.c_str(),
                     report.next.c_str());
        std::fflush(out());
    }
    // The exit code follows the checks rather than the verdict text, so one failed check is enough
    // for kExitFailed, in JSON and text mode alike.
    return report.allOk() ? kExitOk : kExitFailed;
}

}  // namespace qvctl
