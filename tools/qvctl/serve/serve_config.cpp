/*
 * Turns the JSON config into a ServeConfig and checks it. readServeConfig loads the file and hands
 * its text to parseServeConfig, which walks the parsed tree through configFrom; the small readers
 * check each value's type and range before taking it, and the first error ends the walk by an
 * exception that becomes *why. Keys left out keep the defaults of ServeConfig. Whether the modules
 * named by the fleet and by default_module exist is settled apart, in checkServeConfig, so it must
 * be called once the config is complete.
 */
#include "serve_config.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

#include "text_numbers.h"
#include "value_text.h"

namespace qvctl {
namespace {

using Json = nlohmann::json;

// A config error, thrown while the file is walked and caught at the top.
struct ConfigError {
    std::string text;
};

// Does not return, and callers rely on that: they dereference a pointer or an optional right after
// a failed check would have called it. The text reads like "interval_seconds: must be from 1 to
// 3600".
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw ConfigError{where + ": " + what};
}

// Null when the key is absent. A key present with the value null is still found, so it meets the
// type checks and is refused instead of taking the default. The pointer leads into the object and
// lives only as long as the parsed tree.
const Json* member(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::string stringAt(const Json& value, const std::string& where) {
    if (!value.is_string()) fail(where, "must be a string");
    return value.get<std::string>();
}

double numberAt(const Json& value, const std::string& where, double low, double high) {
    if (!value.is_number()) fail(where, "must be a number");
    const double number = value.get<double>();
    // Written as a negated "inside the range", so that a NaN, for which both comparisons are
    // false, is refused too.
    if (!(number >= low && number <= high)) {
        std::ostringstream range;
        range << "must be from " << low << " to " << high;
        fail(where, range.str());
    }
    return number;
}

std::uint32_t wholeAt(const Json& value, const std::string& where, std::uint32_t high) {
    // A number written with a fraction, even 5.0, is not an integer to the JSON library and is
    // refused. Unsigned values beyond long long turn negative in the conversion and fail the test
    // for below 0, so the cast at the end cannot lose anything.
    if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > high) {
        fail(where, "must be a whole number 0-" + std::to_string(high));
    }
    return static_cast<std::uint32_t>(value.get<long long>());
}

bool flagAt(const Json& value, const std::string& where) {
    if (!value.is_boolean()) fail(where, "must be true or false");
    return value.get<bool>();
}

// Every key of an object must be one of the known ones: a misspelt key is an error, not a
// silently ignored setting.
void onlyKnown(const Json& object, const std::string& where,
               std::initializer_list<const char*> known) {
    // Comes before any lookup in the object: find on a list or a string finds nothing, so a value
    // of the wrong kind would pass for an object with every key left out.
    if (!object.is_object()) fail(where, "must be an object");
    for (const auto& item : object.items()) {
        bool found = false;
        for (const char* name : known) found = found || item.key() == name;
        if (!found) fail(where, "unknown key '" + item.key() + "'");
    }
}

// Names become label values and the page's headings; they are kept to a plain set so that a
// dashboard's queries can name them.
bool plainName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Reads one entry of a module's registers list; where is its path, such as
// modules.thermo.registers[0], and prefixes every error. Only "register" is required; the rest
// fall back to the defaults of ModuleRegister.
ModuleRegister registerAt(const Json& value, const std::string& where) {
    onlyKnown(value, where, {"register", "page", "name", "help", "scale"});
    ModuleRegister entry;
    const Json* reg = member(value, "register");
    if (reg == nullptr) fail(where, "needs a register");
    entry.reg = wholeAt(*reg, where + ".register", 2047);
    if (const Json* page = member(value, "page")) entry.page = wholeAt(*page, where + ".page", 15);
    // The fallback name is set before the optional one is read, so both go through the same check.
    // Register 12 without a name becomes register_12.
    entry.name = "register_" + std::to_string(entry.reg);
    if (const Json* name = member(value, "name")) entry.name = stringAt(*name, where + ".name");
    if (!plainName(entry.name)) {
        fail(where + ".name", "must be 1-64 letters, digits, '_', '-' or '.'");
    }
    if (const Json* help = member(value, "help")) entry.help = stringAt(*help, where + ".help");
    if (const Json* scale = member(value, "scale")) {
        entry.scale = numberAt(*scale, where + ".scale", -1e12, 1e12);
    }
    return entry;
}

void readModules(const Json& modules, ServeConfig& config) {
    if (!modules.is_object()) fail("modules", "must be an object of name: module");
    for (const auto& item : modules.items()) {
        const std::string where = "modules." + item.key();
        if (!plainName(item.key())) fail(where, "a module name must be letters, digits, _ - .");
        onlyKnown(item.value(), where, {"registers", "compatible_mode_address"});
        auto module = std::make_shared<Module>();
        module->name = item.key();
        if (const Json* registers = member(item.value(), "registers")) {
            if (!registers->is_array()) fail(where + ".registers", "must be a list");
            for (std::size_t i = 0; i < registers->size(); ++i) {
                module->registers.push_back(
                    registerAt((*registers)[i], where + ".registers[" + std::to_string(i) + "]"));
            }
        }
        if (const Json* compatible = member(item.value(), "compatible_mode_address")) {
            module->compatibleModeAddress = flagAt(*compatible, where + ".compatible_mode_address");
        }
        // Replaces an entry of the same name, so a file may define its own "default" in place of
        // the built-in one. The module is const from here on and shared, so whoever holds it can
        // go on using it after the config itself is gone.
        config.modules[item.key()] = std::move(module);
    }
}

// Takes each entry either as a bare string, the target alone, or as an object with a target and
// perhaps a module. Targets are kept as written and not parsed here, so a malformed one is not
// reported by this function.
void readFleet(const Json& fleet, ServeConfig& config) {
    if (!fleet.is_array()) fail("fleet", "must be a list");
    for (std::size_t i = 0; i < fleet.size(); ++i) {
        const std::string where = "fleet[" + std::to_string(i) + "]";
        const Json& entry = fleet[i];
        FleetMember member_;
        member_.module = config.defaultModule;
        if (entry.is_string()) {
            member_.target = entry.get<std::string>();
        } else {
            onlyKnown(entry, where, {"target", "module"});
            const Json* target = member(entry, "target");
            if (target == nullptr) fail(where, "needs a target");
            member_.target = stringAt(*target, where + ".target");
            if (const Json* module = member(entry, "module")) {
                member_.module = stringAt(*module, where + ".module");
            }
        }
        config.fleet.push_back(std::move(member_));
    }
}

// Builds the whole config or throws ConfigError, so a half-filled one never reaches the caller.
// The order of the steps matters in two places: the built-in module goes in before the file's
// modules, which may replace it, and default_module is read before the fleet, which copies it.
ServeConfig configFrom(const Json& root) {
    onlyKnown(root, "the config",
              {"listen", "interval_seconds", "probe_timeout_seconds", "max_concurrent", "allow",
               "allow_usb", "default_module", "modules", "fleet"});
    ServeConfig config;
    config.modules["default"] = defaultModule();
    if (const Json* listen = member(root, "listen")) {
        std::string why;
        const auto address = parseListen(stringAt(*listen, "listen"), &why);
        if (!address) fail("listen", why);
        config.listen = *address;
    }
    if (const Json* interval = member(root, "interval_seconds")) {
        config.intervalSeconds = numberAt(*interval, "interval_seconds", 1, 3600);
    }
    if (const Json* timeout = member(root, "probe_timeout_seconds")) {
        config.probeTimeoutSeconds = numberAt(*timeout, "probe_timeout_seconds", 0.1, 600);
    }
    if (const Json* limit = member(root, "max_concurrent")) {
        config.maxConcurrent = wholeAt(*limit, "max_concurrent", 4096);
        // wholeAt accepts 0, so the lower limit needs a check of its own.
        if (config.maxConcurrent == 0) fail("max_concurrent", "must be at least 1");
    }
    if (const Json* allow = member(root, "allow")) {
        if (!allow->is_array()) fail("allow", "must be a list of addresses or CIDRs");
        for (std::size_t i = 0; i < allow->size(); ++i) {
            const std::string where = "allow[" + std::to_string(i) + "]";
            std::string why;
            const auto network = parseNetwork(stringAt((*allow)[i], where), &why);
            if (!network) fail(where, why);
            config.allow.push_back(*network);
        }
    }
    if (const Json* usb = member(root, "allow_usb")) config.allowUsb = flagAt(*usb, "allow_usb");
    if (const Json* modules = member(root, "modules")) readModules(*modules, config);
    if (const Json* name = member(root, "default_module")) {
        config.defaultModule = stringAt(*name, "default_module");
    }
    if (const Json* fleet = member(root, "fleet")) readFleet(*fleet, config);
    return config;
}

}  // namespace

// Null for an unknown name. The shared pointer keeps the module alive beyond the config it came
// from.
std::shared_ptr<const Module> ServeConfig::module(const std::string& name) const {
    const auto found = modules.find(name);
    return found == modules.end() ? nullptr : found->second;
}

std::shared_ptr<const Module> defaultModule() {
    auto module = std::make_shared<Module>();
    module->name = "default";
    return module;
}

std::optional<Network> parseNetwork(const std::string& text, std::string* why) {
    const std::size_t slash = text.find('/');
    const auto address = qvtools::parseDotted(text.substr(0, slash));
    Network network;
    if (slash != std::string::npos) {
        // The limit of 32 also keeps the shift in Network::contains within the width of the
        // address. The search for other characters lets plain decimal digits alone through,
        // whatever else parseNumber may take.
        const auto prefix = qvtools::parseNumber(text.substr(slash + 1), 32);
        if (!prefix ||
            text.substr(slash + 1).find_first_not_of("0123456789") != std::string::npos) {
            *why = "'" + text + "': the prefix after / must be a number 0-32";
            return std::nullopt;
        }
        network.prefix = static_cast<int>(*prefix);
    }
    if (!address) {
        *why = "'" + text + "' is neither an IPv4 address nor a CIDR such as 192.168.1.0/24";
        return std::nullopt;
    }
    network.address = *address;
    return network;
}

std::optional<ListenAddress> parseListen(const std::string& text, std::string* why) {
    // The last colon separates the port, so an IPv6 address may hold colons itself: "[::1]:9815"
    // gives the host ::1, without brackets, and the port 9815, while text keeps the form given. A
    // text that starts with its only colon has no host and is refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        *why = "'" + text + "' is not ADDRESS:PORT, such as 127.0.0.1:9815";
        return std::nullopt;
    }
    const std::string port = text.substr(colon + 1);
    const auto number = qvtools::parseNumber(port, 65535);
    if (!number || *number == 0 || port.find_first_not_of("0123456789") != std::string::npos) {
        *why = "'" + text + "': the port must be a number 1-65535";
        return std::nullopt;
    }
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return ListenAddress{host, static_cast<int>(*number), text};
}

std::optional<ServeConfig> parseServeConfig(const std::string& text, std::string* why) {
    // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
    const Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded()) {
        *why = "not valid JSON";
        return std::nullopt;
    }
    try {
        return configFrom(root);
    } catch (const ConfigError& error) {
        *why = error.text;
    }
    return std::nullopt;
}

std::optional<ServeConfig> readServeConfig(const std::string& path, std::string* why) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *why = path + ": cannot be read";
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    auto config = parseServeConfig(text.str(), why);
    // The path is put before the reason only here, as parseServeConfig knows only the text.
    if (!config) *why = path + ": " + *why;
    return config;
}

// Returns the first problem found. The default module is checked even when no fleet member uses
// it, and the fleet is checked in order, so the index in the message counts from 0 as in the
// file's own errors.
std::string checkServeConfig(const ServeConfig& config) {
    if (!config.module(config.defaultModule)) {
        return "the default module '" + config.defaultModule + "' is not among the modules";
    }
    for (std::size_t i = 0; i < config.fleet.size(); ++i) {
        if (!config.module(config.fleet[i].module)) {
            return "fleet[" + std::to_string(i) + "] (" + config.fleet[i].target +
                   "): no module '" + config.fleet[i].module + "'";
        }
    }
    // An allowed network, USB or a fleet member is enough on its own.
    if (config.allow.empty() && !config.allowUsb && config.fleet.empty()) {
        return "nothing to serve: give --allow CIDR, --target T or a config file that names "
               "them";
    }
    return "";
}

}  // namespace qvctl
