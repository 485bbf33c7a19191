/*
 * Turns inventory text into an Inventory and judges whether its settings fit together.
 * readInventory loads the file and passes its text to parseInventory, which picks the JSON or CSV
 * parser and then refuses a result with no instruments or nowhere to look. checkInventory is a
 * separate pass that parsing does not run, so a caller has to ask for it before acting on the
 * entries. Findings are gathered as one-line problems, so one run can show several mistakes.
 */
#include "inventory.h"

#include <fstream>
#include <map>
#include <sstream>

#include "address_probe.h"
#include "value_text.h"

namespace qvctl {
namespace {

constexpr std::size_t kLargestInventoryBytes = 4 << 20;

bool isNetmask(std::uint32_t mask) {
    const std::uint32_t hostBits = ~mask;
    return (hostBits & (hostBits + 1)) == 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string named(const InventoryEntry& entry) {
    std::string text = formatMac(entry.mac);
    if (!entry.name.empty()) text += " (" + entry.name + ")";
    return text;
}

}  // namespace

// Six pairs and five separators make 17 characters, and checking that first keeps every index
// below within the text. The character at index 2 sets the separator for the rest, so a mix of ':'
// and '-' is refused.
std::optional<std::uint64_t> parseMacText(const std::string& text) {
    if (text.size() != 17) return std::nullopt;
    const char separator = text[2];
    if (separator != ':' && separator != '-') return std::nullopt;
    std::uint64_t mac = 0;
    for (std::size_t group = 0; group < 6; ++group) {
        const std::size_t at = group * 3;
        const int high = hexValue(text[at]);
        const int low = hexValue(text[at + 1]);
        // The last pair has no separator after it: without the group < 5 test, index 17 would be
        // compared too and every MAC refused.
        if (high < 0 || low < 0 || (group < 5 && text[at + 2] != separator)) return std::nullopt;
        mac = mac << 8 | static_cast<std::uint64_t>(high << 4 | low);
    }
    return mac;
}

std::string gatewayProblem(std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway) {
    if (gateway == 0) return "";  // no gateway: the instrument reaches its own network alone
    if (gateway == address) return "the gateway " + formatDotted(gateway) + " is its own address";
    if ((gateway & netmask) != (address & netmask)) {
        return "the gateway " + formatDotted(gateway) + " is outside its network " +
               formatDotted(address & netmask) + " (netmask " + formatDotted(netmask) + ")";
    }
    return "";
}

std::vector<std::string> checkInventory(const Inventory& inventory) {
    std::vector<std::string> problems;
    for (const std::string& network : inventory.networks) {
        std::string why;
        if (!parseCidr(network, &why)) problems.push_back("network " + why);
    }
    std::map<std::uint64_t, const InventoryEntry*> byMac;
    std::map<std::uint32_t, const InventoryEntry*> byAddress;
    std::map<std::uint32_t, const InventoryEntry*> byCompatible;
    for (const InventoryEntry& entry : inventory.instruments) {
        const std::string at = entry.where + ": " + named(entry);
        // emplace leaves the earlier entry in place when the key exists, so a third listing also
        // points back to the first. The maps hold pointers into inventory.instruments, which does
        // not change during the call.
        if (auto [known, fresh] = byMac.emplace(entry.mac, &entry); !fresh) {
            problems.push_back(at + " is listed twice (also as " + known->second->where + ")");
        }
        if (auto [known, fresh] = byAddress.emplace(entry.address, &entry); !fresh) {
            problems.push_back(at + ": the address " + formatDotted(entry.address) +
                               " is also given to " + named(*known->second) + " (" +
                               known->second->where + ")");
        }
        if (entry.compatibleAddress) {
            auto [known, fresh] = byCompatible.emplace(*entry.compatibleAddress, &entry);
            if (!fresh) {
                problems.push_back(at + ": the compatible-mode address " +
                                   formatDotted(*entry.compatibleAddress) + " is also given to " +
                                   named(*known->second));
            }
        }
        if (entry.address == 0 || entry.address == 0xFFFFFFFFu) {
            problems.push_back(at + ": " + formatDotted(entry.address) +
                               " cannot be an instrument's address");
        }
        // The tests below need a mask, so an entry that declares none ends here, and its gateway
        // is not judged.
        if (!entry.netmask) continue;
        const std::uint32_t mask = *entry.netmask;
        if (!isNetmask(mask)) {
            problems.push_back(at + ": the netmask " + formatDotted(mask) +
                               " is not ones then zeros");
            continue;
        }
        const std::uint32_t host = entry.address & ~mask;
        if (~mask > 1 && (host == 0 || host == ~mask)) {
            problems.push_back(at + ": " + formatDotted(entry.address) + " is the " +
                               (host == 0 ? "network" : "broadcast") + " address of its network");
        }
        if (entry.gateway) {
            const std::string why = gatewayProblem(entry.address, mask, *entry.gateway);
            if (!why.empty()) problems.push_back(at + ": " + why);
        }
    }
    return problems;
}

std::optional<Inventory> parseInventory(const std::string& text, const std::string& name,
                                        std::vector<std::string>* problems) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    std::optional<Inventory> inventory = first != std::string::npos && text[first] == '{'
                                             ? parseInventoryJson(text, name, problems)
                                             : parseInventoryCsv(text, name, problems);
    if (!inventory) return std::nullopt;
    // Kept apart from *problems so that both findings can be reported together, and so that
    // problems the caller already had in its list do not cause a refusal.
    std::vector<std::string> found;
    if (inventory->instruments.empty()) found.push_back("it lists no instruments");
    if (inventory->networks.empty() && !inventory->usb) {
        found.push_back("it says nowhere to look: give networks, or usb");
    }
    for (std::string& problem : found) problems->push_back(name + ": " + problem);
    if (!found.empty()) return std::nullopt;
    return inventory;
}

std::optional<Inventory> readInventory(const std::string& path,
                                       std::vector<std::string>* problems) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        problems->push_back("cannot read the inventory " + path);
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (text.str().size() > kLargestInventoryBytes) {
        problems->push_back(path + " is larger than an inventory can be (4 MiB)");
        return std::nullopt;
    }
    return parseInventory(text.str(), path, problems);
}

}  // namespace qvctl
