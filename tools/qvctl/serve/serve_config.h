// What qvctl serve is told: the modules (which registers a probe reads), the fleet the page
// polls, the targets /probe may reach, and its limits. Read from the JSON config file
// (docs/monitoring.md), from the command line, or from both.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvctl {

// One register a module reads, exposed as qv_register{register, page, name}.
struct ModuleRegister {
    std::uint32_t reg = 0;
    std::uint32_t page = 0;
    std::string name;
    std::string help;
    double scale = 1;
};

struct Module {
    std::string name;
    std::vector<ModuleRegister> registers;
    // Read the compatible-mode address too: its reader writes the index register (10).
    bool compatibleModeAddress = false;
};

// An IPv4 network that /probe may reach: address and prefix length (32 for one address).
struct Network {
    std::uint32_t address = 0;
    int prefix = 32;
    bool contains(std::uint32_t ip) const {
        const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        return (ip & mask) == (address & mask);
    }
};

// Where the server listens: "127.0.0.1:9815" as given, and its parts.
struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 9815;
    std::string text = "127.0.0.1:9815";
};

struct FleetMember {
    std::string target;  // as written: dotted, host name or usb:N
    std::string module;
};

struct ServeConfig {
    ListenAddress listen;
    double intervalSeconds = 15;
    double probeTimeoutSeconds = 10;  // without a scrape timeout from Prometheus
    double marginSeconds = 0.5;       // kept back from the scrape timeout for the answer
    std::size_t maxConcurrent = 32;
    std::vector<Network> allow;
    bool allowUsb = false;
    std::string defaultModule = "default";
    std::map<std::string, std::shared_ptr<const Module>> modules;
    std::vector<FleetMember> fleet;

    std::shared_ptr<const Module> module(const std::string& name) const;
};

// The built-in module: identity and network settings alone, no registers.
std::shared_ptr<const Module> defaultModule();

// "192.168.1.0/24" or "10.0.0.5"; nullopt with *why otherwise.
std::optional<Network> parseNetwork(const std::string& text, std::string* why);

// "127.0.0.1:9815" into address and port; nullopt with *why otherwise.
std::optional<ListenAddress> parseListen(const std::string& text, std::string* why);

// Reads a config file; nullopt with *why ("lab.json: modules.thermo.registers[0]: register must
// be a number 0-2047") when it cannot be used.
std::optional<ServeConfig> readServeConfig(const std::string& path, std::string* why);

// Parses the text of a config file; as readServeConfig.
std::optional<ServeConfig> parseServeConfig(const std::string& text, std::string* why);

// Checks what the config and the command line together give: every fleet member's module
// exists and the default module does. "" when all is well.
std::string checkServeConfig(const ServeConfig& config);

}  // namespace qvctl
