// qvctl's command line, parsed without side effects: the words go in, what to run comes out
// (or the text to print instead, with its exit code). Nothing is opened, sent or printed here,
// so tests and fuzzers can call it freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serve/front_settings.h"
#include "serve/serve_config.h"
#include "target_address.h"

namespace qvctl {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

enum class Command {
    None,
    Show,
    Set,
    RegRead,
    RegWrite,
    BootLoader,
    UsbList,
    Doctor,
    Scan,
    Watch,
    Serve,
    Apply,
    Inventory
};

// One change of qvctl set, in the order it is sent.
struct SettingChange {
    enum class Kind { Mask, Gateway, Address, CompatibleAddress } kind;
    std::uint32_t value = 0;  // first octet high, as written on the command line
    std::string text;         // as given
};

struct CommandLine {
    // Set when nothing is to run: print `message` (to standard error when `toStandardError`)
    // and exit with `exitCode`. Help, --version and usage errors end here.
    bool finished = false;
    std::string message;
    bool toStandardError = false;
    int exitCode = kExitOk;
    bool version = false;  // the message is the version, not help or an error

    Command command = Command::None;
    Target target;
    bool trace = false;
    bool json = false;
    bool force = false;    // set: send a netmask that is not ones then zeros
    bool usbMacs = false;  // usb list --mac: open each listed instrument and read its MAC

    std::uint32_t page = 0;
    std::uint32_t firstRegister = 0;
    std::uint32_t lastRegister = 0;  // reg read REG..REG2; equal to firstRegister otherwise
    std::uint16_t value = 0;         // reg write, bootloader
    std::uint32_t bootFlag = 1;      // bootloader --flag
    std::vector<SettingChange> changes;

    std::string scanRange;  // "" for scan without a range (USB only)
    std::vector<std::uint32_t> scanAddresses;
    // --timeout: the longest qvctl waits for one request of the instrument (the open, each read
    // or write); without it, the library's own bounds alone. scan: per address, 500 by default.
    std::optional<int> timeoutMs;
    int intervalMs = 1000;               // watch
    std::optional<std::uint64_t> count;  // watch: stop after this many reads

    std::string inventoryPath;          // apply
    bool yes = false;                   // apply: write, not only plan
    std::vector<std::string> networks;  // inventory: the ranges to scan
    bool usbToo = false;                // inventory --usb
    bool compatible = false;            // inventory --compat
    bool csv = false;                   // inventory --csv

    std::string serveConfig;  // serve: the config file, "" for none
    std::optional<ListenAddress> serveListen;
    std::vector<Network> serveAllow;
    bool serveAllowUsb = false;
    std::vector<std::string> serveTargets;
    std::optional<double> serveIntervalSeconds;
    ServeFrontSettings serveFront;
};

constexpr int kScanTimeoutMs = 500;

CommandLine parseCommandLine(int argc, const char* const* argv);

}  // namespace qvctl
