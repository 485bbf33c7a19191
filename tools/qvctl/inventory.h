// An inventory: the instruments a lab declares, by MAC, with the network settings each should
// have, and where to look for them. Read from JSON or CSV (inventory_json.cpp,
// inventory_csv.cpp) and checked as a whole before anything is looked for: a MAC or an address
// listed twice, or settings that cannot work together, are refused here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvctl {

struct InventoryEntry {
    std::uint64_t mac = 0;  // 48 bits
    std::string name;       // a label of the lab's own; "" for none
    std::uint32_t address = 0;
    std::optional<std::uint32_t> netmask;  // nullopt: not declared, left as it is
    std::optional<std::uint32_t> gateway;
    std::optional<std::uint32_t> compatibleAddress;  // first octet high, as written
    std::string where;  // where it is declared, for messages: "line 4", "instrument 3"
};

struct Inventory {
    std::vector<InventoryEntry> instruments;
    std::vector<std::string> networks;  // CIDR ranges to scan, as written
    bool usb = false;                   // look on USB too
};

// Reads an inventory file: JSON when its first character (after white space) is '{', CSV
// otherwise. nullopt, with every problem found in *problems (one line each), when it cannot be
// read, lists no instrument or says nowhere to look. Whether it holds together is for
// checkInventory.
std::optional<Inventory> readInventory(const std::string& path, std::vector<std::string>* problems);

// The same for text already read; `name` names it in messages.
std::optional<Inventory> parseInventory(const std::string& text, const std::string& name,
                                        std::vector<std::string>* problems);
std::optional<Inventory> parseInventoryJson(const std::string& text, const std::string& name,
                                            std::vector<std::string>* problems);
std::optional<Inventory> parseInventoryCsv(const std::string& text, const std::string& name,
                                           std::vector<std::string>* problems);

// What makes an inventory unusable as a whole, before any instrument is looked at: a MAC or an
// address listed twice, a network range that cannot be scanned, an address that is its
// network's or broadcast address, a netmask that is not ones then zeros, a gateway outside the
// instrument's network or equal to its address. Empty when there is nothing.
std::vector<std::string> checkInventory(const Inventory& inventory);

// Whether `gateway` can serve an instrument at `address` with `netmask`; "" when it can, else
// why not.
std::string gatewayProblem(std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway);

// "02:51:56:00:00:01" (also with '-' between the pairs, either case); nullopt otherwise.
std::optional<std::uint64_t> parseMacText(const std::string& text);

// The inventory as JSON (qvctl inventory's output, which readInventory reads back) or CSV.
std::string inventoryJsonText(const Inventory& inventory);
std::string inventoryCsvText(const Inventory& inventory);

}  // namespace qvctl
