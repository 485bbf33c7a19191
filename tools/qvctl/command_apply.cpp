// qvctl apply INVENTORY [--yes] [--json] [--timeout MS]: brings the instruments an inventory
// lists to the settings it declares. It finds them (the inventory's networks and the addresses
// it wants, and USB when it says so), prints the plan, and changes nothing without --yes; with
// it, it applies the plan one instrument at a time (apply_steps.h) and reports each. The exit
// code is 0 only when every listed instrument is as declared.
#include <algorithm>
#include <cstdio>
#include <set>

#include "address_probe.h"
#include "apply_plan.h"
#include "apply_steps.h"
#include "commands.h"
#include "instrument_finder.h"
#include "inventory.h"
#include "json_output.h"
#include "output.h"
#include "value_text.h"

namespace qvctl {
namespace {

// Collects what the search must try. Addresses go through a std::set first, so a wanted address
// that also lies inside a listed network is tried once, and the list handed to the finder comes
// out in ascending order. A network that parseCidr returns nothing for adds no addresses here.
FindRequest findRequestFor(const Inventory& inventory, int timeoutMs) {
    FindRequest request;
    std::set<std::uint32_t> addresses;
    for (const std::string& network : inventory.networks) {
        std::string why;
        for (std::uint32_t address :
             parseCidr(network, &why).value_or(std::vector<std::uint32_t>{})) {
            addresses.insert(address);
        }
    }
    std::set<std::uint64_t> compatible;
    for (const InventoryEntry& entry : inventory.instruments) {
        addresses.insert(entry.address);
        // Only the addresses the inventory declares for its instruments are watched; those
        // expanded from a network are tried but not watched.
        request.watched.insert(entry.address);
        if (entry.compatibleAddress) compatible.insert(entry.mac);
    }
    request.addresses.assign(addresses.begin(), addresses.end());
    request.usb = inventory.usb;
    request.portTimeoutMs = timeoutMs;
    // The set is captured by value because the request is returned and used after this function's
    // locals are gone; a reference would dangle.
    request.readCompatible = [compatible](std::uint64_t mac) { return compatible.count(mac) != 0; };
    return request;
}

// Joins with ", " between items: {"a", "b"} gives "a, b". An empty list gives an empty string,
// which is why printReport puts "nothing" in its place.
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Expects applied.planned and its entry to be set, since both are dereferenced unchecked. A
// missing name leaves its key out, while reason, mixedAddress and answersAt stay present as null,
// so a reader of the JSON can rely on those keys.
Json reportJson(const AppliedInstrument& applied) {
    const InventoryEntry& entry = *applied.planned->entry;
    Json object = {{"mac", formatMac(entry.mac)}};
    if (!entry.name.empty()) object["name"] = entry.name;
    object["status"] = statusName(applied.status);
    object["reason"] = applied.reason.empty() ? Json(nullptr) : Json(applied.reason);
    object["sent"] = applied.sent;
    object["readBack"] = applied.readBack;
    object["notSent"] = applied.notSent;
    object["mixedAddress"] =
        applied.mixedAddress ? Json(formatDotted(*applied.mixedAddress)) : Json(nullptr);
    object["answersAt"] = applied.answersAt.empty() ? Json(nullptr) : Json(applied.answersAt);
    return object;
}

void printReport(const AppliedInstrument& applied) {
    std::string line = instrumentName(*applied.planned->entry) + ": " + statusName(applied.status);
    if (applied.status == AppliedInstrument::Status::Applied && !applied.answersAt.empty()) {
        line += " (answers on " + applied.answersAt + ")";
    }
    if (!applied.reason.empty()) line += ": " + applied.reason;
    // The step lists matter when work may have stopped midway, so they are printed for Failed and
    // Pending; NotFound and InUse show their status and reason alone.
    const bool partial = applied.status == AppliedInstrument::Status::Failed ||
                         applied.status == AppliedInstrument::Status::Pending;
    if (partial && (!applied.sent.empty() || !applied.notSent.empty())) {
        line += "\n    sent: " + (applied.sent.empty() ? "nothing" : joined(applied.sent));
        line += "\n    read back as declared: " +
                (applied.readBack.empty() ? "nothing" : joined(applied.readBack));
        if (!applied.notSent.empty()) line += "\n    not sent: " + joined(applied.notSent);
    }
    std::fprintf(out(), "%s\n", line.c_str());
    // Flushed per instrument, so that a finished report is visible while the next instrument is
    // still being worked on, which can include waiting for a new address to answer.
    std::fflush(out());
}

// Pending counts as not declared: the settings may have been sent, but the instrument has not been
// confirmed on its new address, so the exit code must not claim success.
bool asDeclared(AppliedInstrument::Status status) {
    return status == AppliedInstrument::Status::Applied ||
           status == AppliedInstrument::Status::AsDeclared;
}

// Ends the command without writing anything. The plan is null when the inventory itself was at
// fault and no plan exists yet; the JSON then gets an empty instruments array, so that key is
// there either way.
int refuse(const std::vector<std::string>& refusals, const Json* plan, bool json) {
    for (const std::string& refusal : refusals) {
        std::fprintf(stderr, "qvctl: refused: %s\n", refusal.c_str());
    }
    std::fprintf(stderr, "qvctl: nothing was written\n");
    if (json) {
        Json object = plan ? *plan : Json{{"instruments", Json::array()}};
        object["refusals"] = refusals;
        object["applied"] = false;
        object["asDeclared"] = false;
        printJson(object);
    }
    return kExitFailed;
}

}  // namespace

// The order protects the instruments: read the inventory, check it, search, plan, refuse, and only
// then write. A single refusal ends the run for the whole inventory, not just for the instrument
// it concerns, and writing starts only in the loop at the end.
int runApply(const CommandLine& line, RunContext& context) {
    std::vector<std::string> problems;
    const std::optional<Inventory> inventory = readInventory(line.inventoryPath, &problems);
    if (!inventory) {
        // Nothing was tried: as with a bad command line, the exit code is 2.
        std::string message;
        for (const std::string& problem : problems) {
            std::fprintf(stderr, "qvctl: %s\n", problem.c_str());
            message += (message.empty() ? "" : "; ") + problem;
        }
        if (line.json) printJson(failureJson(plainFailure(message, "inventory")));
        return kExitUsage;
    }
    // What the inventory itself gets wrong is refused before anything is looked for.
    const std::vector<std::string> flaws = checkInventory(*inventory);
    if (!flaws.empty()) return refuse(flaws, nullptr, line.json);

    const std::vector<Sighting> sightings = findInstruments(
        findRequestFor(*inventory, line.timeoutMs.value_or(kScanTimeoutMs)), context);
    const Plan plan = makePlan(*inventory, sightings);
    const Json planObject = planJson(plan);
    // Printed before the refusals are looked at, so the text output shows the plan they refer to;
    // in JSON mode refuse() puts the same plan into its object.
    if (!line.json) printPlan(plan);
    if (!plan.refusals.empty()) return refuse(plan.refusals, &planObject, line.json);

    // Every kind other than AsDeclared counts, and the result decides the exit code of a run
    // without --yes. An empty plan has no changes and so ends with kExitOk.
    const bool changes = std::any_of(plan.instruments.begin(), plan.instruments.end(),
                                     [](const PlannedInstrument& item) {
                                         return item.kind != PlannedInstrument::Kind::AsDeclared;
                                     });
    if (!line.yes) {
        if (line.json) {
            Json object = planObject;
            object["applied"] = false;
            object["asDeclared"] = !changes;
            printJson(object);
        } else {
            std::fprintf(out(), "%s\n",
                         changes ? "nothing was changed: qvctl apply --yes applies the plan"
                                 : "every listed instrument is as declared");
        }
        return changes ? kExitFailed : kExitOk;
    }

    Json report = Json::array();
    bool allAsDeclared = true;
    // A failure does not end the loop: each remaining instrument is still applied and reported.
    // Those already as declared pass through too, to get their status.
    for (const PlannedInstrument& item : plan.instruments) {
        const AppliedInstrument applied = applyInstrument(item, context);
        // The apply call stands in its own statement above, so the short-circuit here cannot skip
        // an instrument once one has failed.
        allAsDeclared = allAsDeclared && asDeclared(applied.status);
        if (line.json) {
            report.push_back(reportJson(applied));
        } else {
            printReport(applied);
        }
    }
    if (line.json) {
        Json object = planObject;
        // Says that the apply phase ran, not that it succeeded; asDeclared below and each report's
        // status tell the outcome.
        object["applied"] = true;
        object["report"] = report;
        object["asDeclared"] = allAsDeclared;
        printJson(object);
    }
    return allAsDeclared ? kExitOk : kExitFailed;
}

}  // namespace qvctl
