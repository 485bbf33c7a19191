// qvctl scan [CIDR] [--timeout MS] [--json]: finds instruments. Every address of the range is
// tried on TCP 6653 and TCP 7 with qvctl's own connection attempts (many in flight, each address
// given --timeout); each address that accepts is then opened through the library for its
// protocol, MAC, board id and firmware revision, many at once, each again within --timeout.
// Without a range, the USB instruments are listed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "address_probe.h"
#include "commands.h"
#include "instrument_state.h"
#include "json_output.h"
#include "output.h"
#include "progress.h"
#include "value_text.h"

namespace qvctl {
namespace {

constexpr std::size_t kIdentifiedAtOnce = 64;

struct Found {
    Target target;
    std::string protocol;  // "frame", "command/binary", "command/text", "usb"
    std::int32_t usbType = 0;
    std::vector<FieldValue> identity;
    std::optional<Failure> error;  // set when it could not be opened
};

// The protocol the library settled on, from its trace: the port of its last connection, and
// the probe's encoding on port 7.
std::string protocolFrom(const std::vector<TraceEvent>& events, const AddressOutcome& outcome) {
    std::string protocol;
    for (const TraceEvent& event : events) {
        if (event.name == "connect" && event.key("result") == "connected") {
            protocol = event.key("port") == "6653" ? "frame" : "command";
        }
        if (event.name == "probe" && protocol == "command") {
            const std::string result = event.key("result");
            if (result == "text" || result == "binary") protocol += "/" + result;
        }
    }
    if (!protocol.empty()) return protocol;
    return outcome.frame.state == ConnectState::Connected ? "frame" : "command";
}

Found identify(const Target& target, RunContext& context, const AddressOutcome* outcome) {
    Found found;
    found.target = target;
    found.protocol = target.usb ? "usb" : "";
    try {
        if (target.usb) found.usbType = usbTypeFor(target);
        const std::size_t mark = context.trace.mark();
        // Without a limit of the session's own: the scan bounds each address as a whole.
        RunContext quiet{context.trace, false, std::nullopt};
        InstrumentSession session(target, quiet);
        if (!target.usb) found.protocol = protocolFrom(session.eventsSince(mark), *outcome);
        found.identity = readFields(session, true);
    } catch (const OperationError& error) {
        found.error = error.failure;
        if (found.protocol.empty()) found.protocol = protocolFrom({}, *outcome);
    }
    return found;
}

// One instrument's identity being read on a thread of its own. The thread may outlive the wait
// for it (a silent instrument holds a library call for seconds), so what it shares with the scan
// is owned jointly.
struct Identification {
    std::mutex mutex;
    std::condition_variable doneSignal;
    bool done = false;
    Found found;
};

std::vector<Found> scanRange(const CommandLine& line, RunContext& context) {
    const int limitMs = line.timeoutMs.value_or(kScanTimeoutMs);
    std::atomic<std::size_t> settled{0};
    std::atomic<std::size_t> identified{0};
    const std::size_t total = line.scanAddresses.size();
    std::vector<AddressOutcome> outcomes;
    {
        Progress progress(context.progress, [&](double) {
            return "scanning " + line.scanRange + ": " + std::to_string(settled.load()) + "/" +
                   std::to_string(total) + " addresses";
        });
        ProbePlan plan;
        plan.addresses = line.scanAddresses;
        plan.timeoutMs = limitMs;
        outcomes = probeAddresses(plan, [&](std::size_t done, std::size_t) { settled = done; });
    }
    std::vector<const AddressOutcome*> responders;
    for (const AddressOutcome& outcome : outcomes) {
        if (outcome.responds()) responders.push_back(&outcome);
    }

    Progress progress(context.progress, [&](double) {
        return "reading " + std::to_string(identified.load()) + "/" +
               std::to_string(responders.size()) + " instruments";
    });
    std::vector<Found> found(responders.size());
    // Up to kIdentifiedAtOnce responders at once, each given --timeout for its identity; one that
    // has not answered by then is reported as such and its thread left to finish on its own.
    for (std::size_t first = 0; first < responders.size(); first += kIdentifiedAtOnce) {
        const std::size_t end = std::min(responders.size(), first + kIdentifiedAtOnce);
        std::vector<std::shared_ptr<Identification>> running;
        for (std::size_t i = first; i < end; ++i) {
            auto work = std::make_shared<Identification>();
            Target target;
            target.ip = responders[i]->ip;
            target.text = formatDotted(target.ip);
            work->found.target = target;
            work->found.protocol = protocolFrom({}, *responders[i]);
            const AddressOutcome outcome = *responders[i];
            RunContext* shared = &context;
            std::thread([work, target, outcome, shared] {
                Found result = identify(target, *shared, &outcome);
                const std::lock_guard<std::mutex> lock(work->mutex);
                work->found = std::move(result);
                work->done = true;
                work->doneSignal.notify_all();
            }).detach();
            running.push_back(std::move(work));
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (std::size_t i = first; i < end; ++i) {
            Identification& work = *running[i - first];
            std::unique_lock<std::mutex> lock(work.mutex);
            work.doneSignal.wait_until(lock, deadline, [&] { return work.done; });
            found[i] = work.found;
            if (!work.done) {
                context.abandoned = true;
                const Reason reason = limitReason(limitMs);
                found[i].error = Failure{
                    "reading the identity of " + found[i].target.text + " failed: " + reason.text,
                    reason};
            }
            ++identified;
        }
    }
    return found;
}

std::vector<Found> scanUsb(RunContext& context) {
    std::vector<Found> found;
    const UsbListing slots = listUsbPositions();
    for (std::uint32_t position = 0; position < QVCONNECTOR_USB_SLOTS; ++position) {
        if (slots[position] == 0) continue;
        found.push_back(identify(usbTargetAt(position, slots[position]), context, nullptr));
    }
    return found;
}

const FieldValue* fieldOf(const Found& found, Field field) {
    for (const FieldValue& value : found.identity) {
        if (value.field == field) return &value;
    }
    return nullptr;
}

void printTable(const std::vector<Found>& found) {
    std::fprintf(out(), "%-16s %-15s %-17s %-8s %s\n", "ADDRESS", "PROTOCOL", "MAC", "BOARD",
                 "FIRMWARE");
    for (const Found& entry : found) {
        std::string protocol = entry.protocol;
        if (entry.target.usb) protocol += " type " + std::to_string(entry.usbType);
        if (entry.error) {
            std::fprintf(out(), "%-16s %-15s (could not be opened)\n", entry.target.text.c_str(),
                         protocol.c_str());
            continue;
        }
        auto text = [&](Field field) {
            const FieldValue* value = fieldOf(entry, field);
            return value && value->value ? formatField(*value) : std::string("-");
        };
        std::fprintf(out(), "%-16s %-15s %-17s %-8s %s\n", entry.target.text.c_str(),
                     protocol.c_str(), text(Field::Mac).c_str(), text(Field::BoardId).c_str(),
                     text(Field::Firmware).c_str());
    }
}

Json foundJson(const Found& entry) {
    Json object = {{"address", entry.target.text}, {"protocol", entry.protocol}};
    if (entry.target.usb) object["type"] = entry.usbType;
    Json errors = Json::array();
    for (Field field : {Field::Mac, Field::BoardId, Field::Firmware}) {
        const FieldValue* value = fieldOf(entry, field);
        object[fieldJsonName(field)] = value ? fieldJson(*value) : Json(nullptr);
        if (value && value->failure) errors.push_back(fieldFailureJson(*value));
    }
    if (entry.error) errors.push_back(failureJson(*entry.error));
    object["errors"] = errors;
    return object;
}

}  // namespace

int runScan(const CommandLine& line, RunContext& context) {
    std::vector<Found> found =
        line.scanRange.empty() ? std::vector<Found>{} : scanRange(line, context);
    if (line.scanRange.empty()) found = scanUsb(context);

    if (line.json) {
        Json list = Json::array();
        for (const Found& entry : found) list.push_back(foundJson(entry));
        printJson(list);
        return kExitOk;
    }
    if (found.empty()) {
        std::fprintf(out(), "no instruments found%s\n",
                     line.scanRange.empty() ? " on USB" : (" in " + line.scanRange).c_str());
        return kExitOk;
    }
    printTable(found);
    std::fflush(out());
    return kExitOk;
}

}  // namespace qvctl
