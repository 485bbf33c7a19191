// The JSON form of an inventory:
//   {"networks": ["192.168.1.0/24"], "usb": true,
//    "instruments": [{"mac": "02:51:56:00:00:01", "name": "bench-1", "address": "192.168.1.20",
//                     "netmask": "255.255.255.0", "gateway": "192.168.1.1",
//                     "compatibleModeAddress": "192.168.1.120"}]}
// mac and address are needed; the other settings, when left out, are left as they are.
#include <nlohmann/json.hpp>

#include "inventory.h"
#include "text_numbers.h"
#include "value_text.h"

namespace qvctl {
namespace {

using Json = nlohmann::ordered_json;

// Each member parseInventoryJson reads from an instrument has to be here as well, or an inventory
// that uses it is refused as having an unknown member.
const char* const kKnownKeys[] = {"mac",     "name",    "address",
                                  "netmask", "gateway", "compatibleModeAddress"};

// A dotted address member: nullopt when absent; *bad set (and a problem noted) when malformed.
std::optional<std::uint32_t> dottedMember(const Json& object, const char* key,
                                          const std::string& where,
                                          std::vector<std::string>* problems, bool* bad) {
    // A member set to null counts as absent. The contains test has to come first, because
    // operator[] on a const object must not be given a missing key.
    if (!object.contains(key) || object[key].is_null()) return std::nullopt;
    const Json& value = object[key];
    const auto dotted =
        value.is_string() ? qvtools::parseDotted(value.get<std::string>()) : std::nullopt;
    if (!dotted) {
        problems->push_back(where + ": " + key + " must be a dotted IPv4 address such as " +
                            "192.168.1.20, not " + value.dump());
        *bad = true;
    }
    return dotted;
}

}  // namespace

// Walks the document top down, noting problems and going on where the rest can still be read, so
// that several mistakes show in one run. Only text that is not an object, or instruments that are
// not a list, end it early. Entries with a bad setting are left out, and any new problem refuses
// the whole inventory at the end.
std::optional<Inventory> parseInventoryJson(const std::string& text, const std::string& name,
                                            std::vector<std::string>* problems) {
    // The last argument turns exceptions off: malformed text gives a discarded value, tested next.
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        problems->push_back(name + ": not a JSON object");
        return std::nullopt;
    }
    const std::size_t before = problems->size();
    Inventory inventory;
    if (document.contains("networks")) {
        const Json& networks = document["networks"];
        for (const Json& network : networks.is_array() ? networks : Json::array({networks})) {
            if (network.is_string()) {
                inventory.networks.push_back(network.get<std::string>());
            } else {
                problems->push_back(name + ": networks must be a list of ranges such as " +
                                    "\"192.168.1.0/24\", not " + network.dump());
            }
        }
    }
    if (document.contains("usb")) {
        if (document["usb"].is_boolean()) {
            inventory.usb = document["usb"].get<bool>();
        } else {
            problems->push_back(name + ": usb must be true or false");
        }
    }
    // A missing member stands for an empty list and passes here; parseInventory then refuses the
    // inventory for listing no instruments.
    const Json instruments = document.value("instruments", Json::array());
    if (!instruments.is_array()) {
        problems->push_back(name + ": instruments must be a list");
        return std::nullopt;
    }
    for (std::size_t i = 0; i < instruments.size(); ++i) {
        const Json& object = instruments[i];
        const std::string where = name + ": instrument " + std::to_string(i + 1);
        // This has to come before the member lookups, since value() throws on anything but an
        // object.
        if (!object.is_object()) {
            problems->push_back(where + " is not an object");
            continue;
        }
        // Catches a misspelt optional member, such as "netmsk", which would otherwise leave the
        // setting undeclared without a word. It does not set bad, but the added problem is enough
        // to refuse the inventory.
        for (const auto& member : object.items()) {
            bool known = false;
            for (const char* key : kKnownKeys) known = known || member.key() == key;
            if (!known) problems->push_back(where + ": unknown member \"" + member.key() + "\"");
        }
        InventoryEntry entry;
        entry.where = "instrument " + std::to_string(i + 1);
        bool bad = false;
        // A missing MAC or one that is not a string becomes empty text, which parseMacText refuses
        // for its length, so these cases share one message with a malformed MAC.
        const std::string macText = object.value("mac", Json(nullptr)).is_string()
                                        ? object["mac"].get<std::string>()
                                        : std::string();
        if (const auto mac = parseMacText(macText)) {
            entry.mac = *mac;
        } else {
            problems->push_back(where + ": mac must be six hex pairs such as " +
                                "02:51:56:00:00:01, not " + object.value("mac", Json()).dump());
            bad = true;
        }
        if (object.contains("name") && object["name"].is_string()) {
            entry.name = object["name"].get<std::string>();
        }
        const auto address = dottedMember(object, "address", where, problems, &bad);
        // dottedMember gives nullopt both for an absent and for a malformed address, and the
        // latter has already set bad and been reported. A bad MAC also sets it, so a missing
        // address is then not mentioned.
        if (!address && !bad) {
            problems->push_back(where + ": address is needed");
            bad = true;
        }
        entry.address = address.value_or(0);
        entry.netmask = dottedMember(object, "netmask", where, problems, &bad);
        entry.gateway = dottedMember(object, "gateway", where, problems, &bad);
        entry.compatibleAddress =
            dottedMember(object, "compatibleModeAddress", where, problems, &bad);
        if (!bad) inventory.instruments.push_back(entry);
    }
    if (problems->size() != before) return std::nullopt;
    return inventory;
}

// Writes the form parseInventoryJson reads. Undeclared settings and empty names are left out, not
// written as null or "", while networks and usb are written even when empty or false.
std::string inventoryJsonText(const Inventory& inventory) {
    Json instruments = Json::array();
    for (const InventoryEntry& entry : inventory.instruments) {
        // The inner pair starts with a string, so the library builds an object here, not an array.
        // Members print in the order they are set, because Json is the ordered kind.
        Json object = {{"mac", formatMac(entry.mac)}};
        if (!entry.name.empty()) object["name"] = entry.name;
        object["address"] = formatDotted(entry.address);
        if (entry.netmask) object["netmask"] = formatDotted(*entry.netmask);
        if (entry.gateway) object["gateway"] = formatDotted(*entry.gateway);
        if (entry.compatibleAddress) {
            object["compatibleModeAddress"] = formatDotted(*entry.compatibleAddress);
        }
        instruments.push_back(object);
    }
    const Json document = {
        {"networks", inventory.networks}, {"usb", inventory.usb}, {"instruments", instruments}};
    return document.dump(2) + "\n";
}

}  // namespace qvctl
