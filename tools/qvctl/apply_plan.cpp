/*
 * Turns an inventory and the sightings of a search into a plan, and shows that plan as JSON or as
 * a table. makePlan() groups the identified sightings by MAC, picks a route for each listed
 * instrument, and compares the settings read there with the declared ones to decide its kind. It
 * then checks the new addresses against their present holders, which yields either a refusal or a
 * wait for another instrument to move. ordered() turns those waits into the order of the plan.
 * Entries are pointed to, not copied, so the inventory must outlive the plan.
 */
#include "apply_plan.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "value_text.h"

namespace qvctl {
namespace {

// Where one MAC was seen. The pointers lead into the sightings given to makePlan(), so they hold
// just while that vector is unchanged.
struct Found {
    std::vector<const Sighting*> ethernet;  // identified (or ambiguous) on Ethernet
    std::vector<const Sighting*> usb;
};

std::string joinPlaces(const Found& found) {
    std::string text;
    for (const auto* list : {&found.usb, &found.ethernet}) {
        for (const Sighting* sighting : *list) {
            text += (text.empty() ? "" : ", ") + sighting->target.text;
        }
    }
    return text;
}

std::string macList(const std::set<std::uint64_t>& macs) {
    std::string text;
    for (std::uint64_t mac : macs) text += (text.empty() ? "" : ", ") + formatMac(mac);
    return text;
}

// Makes a step for each optional setting the inventory declares, and always one for the address.
// The address comes last because an instrument may take it at once, and the old place may then no
// longer answer for the other settings. A step is made even where nothing changes, so that it can
// be shown and read back.
std::vector<SettingStep> stepsFor(const InventoryEntry& entry, const Sighting& from) {
    std::vector<SettingStep> steps;
    if (entry.netmask) steps.push_back({Setting::Netmask, from.netmask, *entry.netmask});
    if (entry.gateway) steps.push_back({Setting::Gateway, from.gateway, *entry.gateway});
    if (entry.compatibleAddress) {
        steps.push_back(
            {Setting::CompatibleAddress, from.compatibleAddress, *entry.compatibleAddress});
    }
    steps.push_back({Setting::Address, from.address, entry.address});
    return steps;
}

// Who, among the sightings, holds an address: the MACs that answer there over Ethernet or
// whose settings read over USB give it, and a host there that refused the ports or could not be
// read (shown by its place).
struct Holders {
    std::set<std::uint64_t> macs;
    std::vector<std::string> others;
};

Holders holdersOf(std::uint32_t address, const std::vector<Sighting>& sightings) {
    Holders holders;
    for (const Sighting& sighting : sightings) {
        // Over USB the address is a setting read from the instrument, over Ethernet it is the
        // place that answered. The two can differ for one instrument while a new address has not
        // taken effect.
        const bool there =
            sighting.target.usb ? sighting.address == address : sighting.target.ip == address;
        if (!there) continue;
        switch (sighting.state) {
            case Sighting::State::Identified:
            case Sighting::State::Ambiguous:
                // On a shared address each MAC seen there counts as a holder, so a single stranger
                // among them is enough to block the address.
                holders.macs.insert(sighting.macs.begin(), sighting.macs.end());
                if (sighting.mac) holders.macs.insert(*sighting.mac);
                break;
            case Sighting::State::Refusing:
                holders.others.push_back("a host at " + sighting.target.text +
                                         " that refuses ports 6653 and 7");
                break;
            case Sighting::State::Unreadable:
                if (!sighting.target.usb) {
                    holders.others.push_back("a host at " + sighting.target.text +
                                             " that accepts but is not read as an instrument");
                }
                break;
            case Sighting::State::InUse:
                break;
        }
    }
    return holders;
}

// Orders the instruments so that each comes after those that must leave its new address first;
// those caught in a cycle (a swap) are refused, in *refusals.
std::vector<PlannedInstrument> ordered(std::vector<PlannedInstrument> planned,
                                       std::vector<std::string>* refusals) {
    // Goes over the waiting list in passes and places whoever has nobody left to wait for. If A
    // wants the address of B, and B moves to a free one, the first pass skips A and places B, and
    // the second places A. Instruments that wait for nobody go in the first pass.
    std::vector<PlannedInstrument> result;
    std::set<std::uint64_t> placed;
    while (!planned.empty()) {
        bool progress = false;
        for (auto it = planned.begin(); it != planned.end();) {
            const bool ready = std::all_of(it->after.begin(), it->after.end(),
                                           [&](std::uint64_t m) { return placed.count(m) != 0; });
            if (!ready) {
                ++it;
                continue;
            }
            placed.insert(it->entry->mac);
            result.push_back(std::move(*it));
            it = planned.erase(it);
            progress = true;
        }
        if (progress) continue;
        // A whole pass placed nobody, so the ones left are in a cycle or wait behind one; all of
        // them are named.
        std::string names;
        for (const PlannedInstrument& waiting : planned) {
            names += (names.empty() ? "" : ", ") + instrumentName(*waiting.entry) + " (to " +
                     formatDotted(waiting.entry->address) + ")";
        }
        refusals->push_back("these instruments would take each other's addresses: " + names +
                            "; qvctl apply does not swap addresses through a temporary one: give " +
                            "one of them a free address, apply, then apply the swap's other half");
        // They still join the plan, so that it lists each instrument of the inventory next to the
        // refusal.
        for (PlannedInstrument& waiting : planned) result.push_back(std::move(waiting));
        break;
    }
    return result;
}

}  // namespace

const char* settingName(Setting setting) {
    switch (setting) {
        case Setting::Netmask:
            return "netmask";
        case Setting::Gateway:
            return "gateway";
        case Setting::CompatibleAddress:
            return "compatible-mode address";
        case Setting::Address:
            return "address";
    }
    return "";
}

const char* settingJsonName(Setting setting) {
    // The compatible-mode address alone needs a JSON name of its own; the other names are single
    // words and serve both uses.
    return setting == Setting::CompatibleAddress ? "compatibleModeAddress" : settingName(setting);
}

std::string instrumentName(const InventoryEntry& entry) {
    std::string text = formatMac(entry.mac);
    if (!entry.name.empty()) text += " (" + entry.name + ")";
    return text;
}

// With laterOverEthernet() this splits the differing steps in two: over USB the compatible-mode
// address is left to that method, over Ethernet it stays here. The order of the steps is kept.
std::vector<SettingStep> PlannedInstrument::changes() const {
    std::vector<SettingStep> result;
    for (const SettingStep& step : steps) {
        if (!step.differs()) continue;
        if (usbRoute() && step.setting == Setting::CompatibleAddress) continue;
        result.push_back(step);
    }
    return result;
}

std::optional<SettingStep> PlannedInstrument::laterOverEthernet() const {
    if (!usbRoute()) return std::nullopt;
    for (const SettingStep& step : steps) {
        if (step.setting == Setting::CompatibleAddress && step.differs()) return step;
    }
    return std::nullopt;
}

// Judges each inventory entry first, then checks the ones that change against each other and
// against the other hosts seen. The second part needs the first to be complete, since an entry may
// depend on one listed after it.
Plan makePlan(const Inventory& inventory, const std::vector<Sighting>& sightings) {
    Plan plan;
    std::map<std::uint64_t, Found> byMac;
    for (const Sighting& sighting : sightings) {
        // Ambiguous, busy, refusing and unreadable sightings stay out of the map; they matter
        // below, when an entry is not found or its new address is held.
        if (sighting.state == Sighting::State::Identified && sighting.mac) {
            auto& list =
                sighting.target.usb ? byMac[*sighting.mac].usb : byMac[*sighting.mac].ethernet;
            list.push_back(&sighting);
        }
    }
    std::map<std::uint64_t, const PlannedInstrument*> changing;
    std::vector<PlannedInstrument> planned;
    for (const InventoryEntry& entry : inventory.instruments) {
        PlannedInstrument item;
        item.entry = &entry;
        const Found found = byMac.count(entry.mac) ? byMac[entry.mac] : Found{};
        item.found = joinPlaces(found);
        // Ethernet when it answers there alone; over USB otherwise, which tells instruments
        // apart by position.
        const Sighting* route = !found.ethernet.empty() ? found.ethernet.front()
                                : !found.usb.empty()    ? found.usb.front()
                                                        : nullptr;
        if (route != nullptr) {
            // Copies the sighting, so the route stays valid after the sightings are gone.
            item.route = *route;
            item.steps = stepsFor(entry, *route);
            // Over Ethernet, the compatible-mode address of a USB-found instrument may be read
            // later; over USB it is not known now.
            const bool unread =
                std::any_of(item.steps.begin(), item.steps.end(), [&](const SettingStep& step) {
                    return !step.now &&
                           !(route->target.usb && step.setting == Setting::CompatibleAddress);
                });
            // differs() is true for an unknown value, so without this test an unread setting would
            // be planned as a change.
            if (unread) {
                item.kind = PlannedInstrument::Kind::Unreadable;
                item.reason =
                    route->failure ? route->failure->message : "its settings could not all be read";
            } else {
                const bool anyChange =
                    std::any_of(item.steps.begin(), item.steps.end(),
                                [](const SettingStep& s) { return s.differs(); });
                item.kind = anyChange ? PlannedInstrument::Kind::Change
                                      : PlannedInstrument::Kind::AsDeclared;
                // Its settings say the new address, but it still answers on the old one.
                if (!anyChange && !route->target.usb && route->target.ip != entry.address) {
                    item.kind = PlannedInstrument::Kind::Pending;
                    item.reason = "its settings are as declared, but it answers on " +
                                  route->target.text + ", not yet on " +
                                  formatDotted(entry.address);
                }
            }
        } else {
            // Not identified anywhere. An instrument another program holds cannot be read over
            // USB, so it may be this one; else it may be among those sharing an address.
            std::string busy;
            // sharedWithIt ends as the last shared address where this MAC was seen, shared as the
            // first shared address found, whoever is on it. The former is the stronger evidence
            // and is tried first.
            const Sighting* sharedWithIt = nullptr;
            const Sighting* shared = nullptr;
            for (const Sighting& sighting : sightings) {
                if (sighting.state == Sighting::State::InUse) {
                    busy += (busy.empty() ? "" : ", ") + sighting.target.text;
                }
                if (sighting.state != Sighting::State::Ambiguous) continue;
                if (sighting.macs.count(entry.mac)) sharedWithIt = &sighting;
                if (shared == nullptr) shared = &sighting;
            }
            // Instruments in use come before shared addresses: this entry may be the one another
            // program holds, so its MAC on a shared address is added to the reason but does not
            // decide the kind.
            if (!busy.empty()) {
                item.kind = PlannedInstrument::Kind::InUse;
                item.found = busy;
                item.reason = "not read: " + busy + " is in use by another program, and it is " +
                              "found nowhere else";
                if (sharedWithIt) {
                    item.reason += " but on " + sharedWithIt->target.text +
                                   ", which several instruments share";
                }
            } else if (sharedWithIt != nullptr) {
                item.kind = PlannedInstrument::Kind::Ambiguous;
                item.found = sharedWithIt->target.text;
                item.reason = "several instruments answer on " + sharedWithIt->target.text + " (" +
                              macList(sharedWithIt->macs) +
                              "): it is not written there; reach it over USB";
            } else if (shared != nullptr) {
                item.kind = PlannedInstrument::Kind::Ambiguous;
                item.found = shared->target.text + "?";
                item.reason = "not found alone anywhere, and several instruments answer on " +
                              shared->target.text + " (" + macList(shared->macs) +
                              " at least), so it may be one of them: it is not written there; " +
                              "reach them over USB";
            }
        }
        // An entry for which no branch applied keeps the default kind, NotFound, with no reason.
        planned.push_back(std::move(item));
    }
    // Filled only after planned has stopped growing, because a push_back could move the items
    // these pointers lead to.
    for (const PlannedInstrument& item : planned) {
        if (item.kind == PlannedInstrument::Kind::Change) changing[item.entry->mac] = &item;
    }

    // What the sightings show against the plan: addresses held by others, gateways that do not
    // fit the netmask the instrument keeps.
    std::map<std::uint64_t, std::uint32_t> wantedBy;
    for (const PlannedInstrument& item : planned) wantedBy[item.entry->mac] = item.entry->address;
    for (PlannedInstrument& item : planned) {
        if (item.kind != PlannedInstrument::Kind::Change) continue;
        const InventoryEntry& entry = *item.entry;
        const std::string who = instrumentName(entry);
        // A gateway declared without a netmask has to fit the netmask the instrument already has,
        // which is known from the route.
        if (entry.gateway && !entry.netmask && item.route->netmask) {
            const std::string why =
                gatewayProblem(entry.address, *item.route->netmask, *entry.gateway);
            if (!why.empty()) plan.refusals.push_back(who + ": " + why + " (its netmask now)");
        }
        const Holders holders = holdersOf(entry.address, sightings);
        for (const std::string& other : holders.others) {
            plan.refusals.push_back(who + ": its new address " + formatDotted(entry.address) +
                                    " is held by " + other);
        }
        for (std::uint64_t mac : holders.macs) {
            // It may hold its new address already and be changing something else.
            if (mac == entry.mac) continue;
            const auto moving = changing.find(mac);
            const bool leaves = moving != changing.end() && wantedBy[mac] != entry.address;
            if (leaves) {
                item.after.push_back(mac);
                continue;
            }
            const bool listed = wantedBy.count(mac) != 0;
            plan.refusals.push_back(who + ": its new address " + formatDotted(entry.address) +
                                    " is held by " + formatMac(mac) +
                                    (listed ? ", which is listed but cannot be moved now"
                                            : ", which the inventory does not list"));
        }
    }
    plan.instruments = ordered(std::move(planned), &plan.refusals);
    return plan;
}

namespace {

// These texts reach both the table and the "plan" field of the JSON, so a new wording changes what
// scripts read.
const char* kindName(PlannedInstrument::Kind kind) {
    switch (kind) {
        case PlannedInstrument::Kind::Change:
            return "change";
        case PlannedInstrument::Kind::AsDeclared:
            return "already as declared";
        case PlannedInstrument::Kind::NotFound:
            return "not found";
        case PlannedInstrument::Kind::InUse:
            return "in use";
        case PlannedInstrument::Kind::Ambiguous:
            return "ambiguous";
        case PlannedInstrument::Kind::Unreadable:
            return "failed";
        case PlannedInstrument::Kind::Pending:
            return "pending";
    }
    return "";
}

}  // namespace

// Unknown places and values are written as null, while an absent name or reason leaves its key
// out. Steps that change nothing are listed too, with "change" false.
Json planJson(const Plan& plan) {
    Json instruments = Json::array();
    for (const PlannedInstrument& item : plan.instruments) {
        Json object = {{"mac", formatMac(item.entry->mac)}};
        if (!item.entry->name.empty()) object["name"] = item.entry->name;
        object["found"] = item.found.empty() ? Json(nullptr) : Json(item.found);
        object["via"] = item.route ? Json(item.route->target.text) : Json(nullptr);
        object["plan"] = kindName(item.kind);
        Json settings = Json::array();
        for (const SettingStep& step : item.steps) {
            settings.push_back({{"setting", settingJsonName(step.setting)},
                                {"now", step.now ? Json(formatDotted(*step.now)) : Json(nullptr)},
                                {"wanted", formatDotted(step.wanted)},
                                {"change", step.differs()}});
        }
        object["settings"] = settings;
        if (!item.reason.empty()) object["reason"] = item.reason;
        instruments.push_back(object);
    }
    return {{"instruments", instruments}, {"refusals", plan.refusals}};
}

void printPlan(const Plan& plan) {
    std::fprintf(out(), "%-30s %-22s %-24s %-16s %s\n", "INSTRUMENT", "FOUND", "SETTING", "NOW",
                 "WANTED");
    for (const PlannedInstrument& item : plan.instruments) {
        const std::string name = instrumentName(*item.entry);
        const std::string found = item.found.empty() ? "-" : item.found;
        bool any = false;
        for (const SettingStep& step : item.steps) {
            // Setting rows are for instruments that will change; the others fall through to the
            // single line below, even if a step differs, as for one that could not be read.
            if (!step.differs() || item.kind != PlannedInstrument::Kind::Change) continue;
            const std::string now = step.now          ? formatDotted(*step.now)
                                    : item.usbRoute() ? "(not over USB)"
                                                      : "(unknown)";
            std::fprintf(out(), "%-30s %-22s %-24s %-16s %s\n", any ? "" : name.c_str(),
                         any ? "" : found.c_str(), settingName(step.setting), now.c_str(),
                         formatDotted(step.wanted).c_str());
            any = true;
        }
        if (!any) {
            const std::string what = item.reason.empty()
                                         ? kindName(item.kind)
                                         : std::string(kindName(item.kind)) + ": " + item.reason;
            std::fprintf(out(), "%-30s %-22s %s\n", name.c_str(), found.c_str(), what.c_str());
        }
    }
    std::fflush(out());
}

}  // namespace qvctl
