// The plan of qvctl apply: each listed instrument matched by MAC with where it was found, the
// settings to change (now and wanted), the order that lets an instrument leave an address before
// another takes it, and every reason to refuse the whole inventory before anything is written.
// Made from the sightings alone: nothing is sent here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "instrument_finder.h"
#include "inventory.h"
#include "json_output.h"

namespace qvctl {

enum class Setting { Netmask, Gateway, CompatibleAddress, Address };  // the order they are sent

const char* settingName(Setting setting);      // "compatible-mode address"
const char* settingJsonName(Setting setting);  // "compatibleModeAddress"

struct SettingStep {
    Setting setting;
    std::optional<std::uint32_t> now;  // nullopt: not known (not read, or no USB form)
    std::uint32_t wanted = 0;
    bool differs() const { return !now || *now != wanted; }
};

struct PlannedInstrument {
    // Pending: every setting reads as declared, but it answers on another address than its own.
    enum class Kind { Change, AsDeclared, Pending, NotFound, InUse, Ambiguous, Unreadable };
    const InventoryEntry* entry = nullptr;
    Kind kind = Kind::NotFound;
    std::optional<Sighting> route;     // where it is written from: Ethernet if it answers there
                                       // unambiguously, else USB
    std::string found;                 // every place it was seen: "usb:3, 127.0.0.5"
    std::vector<SettingStep> steps;    // every declared setting, in the order they are sent
    std::string reason;                // NotFound, InUse, Ambiguous, Unreadable: why
    std::vector<std::uint64_t> after;  // MACs that must leave this one's new address first

    bool usbRoute() const { return route && route->target.usb; }
    // The steps that change something and go over the route (over USB: all but the
    // compatible-mode address, which has no USB form).
    std::vector<SettingStep> changes() const;
    // Over USB, the compatible-mode address to set over Ethernet afterwards.
    std::optional<SettingStep> laterOverEthernet() const;
};

struct Plan {
    std::vector<PlannedInstrument> instruments;  // in the order they are applied
    std::vector<std::string> refusals;           // nonempty: nothing is written
};

Plan makePlan(const Inventory& inventory, const std::vector<Sighting>& sightings);

// "02:51:56:00:00:01 (bench-1)".
std::string instrumentName(const InventoryEntry& entry);

Json planJson(const Plan& plan);
// The plan as a table: instrument, where found, setting, now, wanted.
void printPlan(const Plan& plan);

}  // namespace qvctl
