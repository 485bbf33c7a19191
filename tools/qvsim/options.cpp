#include "options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <functional>
#include <optional>

#include "listener.h"
#include "option_readers.h"
#include "state_file.h"
#include "text_numbers.h"

#ifndef QVSIM_VERSION
#define QVSIM_VERSION "unknown"
#endif

namespace qvsim {
namespace {

constexpr std::uint64_t kDefaultMac = 0x025156000001ULL;
constexpr std::uint32_t kDefaultMask = 0xFFFFFF00;
constexpr std::uint16_t kDefaultBoardId = 0x2711;
constexpr std::uint16_t kDefaultFirmwareRevision = 0x0105;
constexpr std::size_t kMaxCount = 1024;

// A dotted IPv4 address into *target, as the library reads address text.
Reader dottedInto(std::optional<std::uint32_t>* target, const std::string& expected) {
    // Captures by copy because the reader is called after this function has returned; target is
    // copied as a pointer, so what it points to must last until the parse.
    return [=](const std::string& text) {
        const auto value = qvtools::parseDotted(text);
        if (!value) return invalid(text, expected);
        *target = *value;
        return std::string();
    };
}

const char* const kFooter = R"(Faults (--fault RULE, repeatable):
  silent          never reply to requests
  delay:MS        reply after MS milliseconds
  split           send the first three bytes of each reply one at a time, then the rest,
                  20 ms apart
  split:N:MS      send the first N bytes of each reply, then MS milliseconds later the rest
  short           send only the first byte of each reply
  bad-kind        command replies start with 0x04
  bad-marker      command replies end with 0x00 instead of 0xBA
  garbage:N       send N noise bytes instead of each reply
  close-after:N   close the connection after answering request N
optionally followed by @K[,L...] to affect only those register requests, counted over all
connections of the instrument (1-based; the probe does not count), e.g. silent@2 or
delay:2500@1,3.

Chaos (--chaos SEED): each register request's reply misbehaves with the chance --chaos-rate:
late, split at a random byte with a random gap, short, oversized, duplicated or garbage, a
wrong kind or marker byte (command port), no reply at all, or the connection closed before or
after the reply. The faults are drawn from the seed, the instrument, the port, the connection's
number and the request's number alone, so the same seed and the same requests give the same
faults. The encoding probe is never disturbed. --fault rules take precedence where they apply.

Exit status: 0 after a signal, 2 for a bad command line or state file, 3 when a port cannot be
bound.

USB (Linux): qvsim usb [OPTIONS] -- PROGRAM runs PROGRAM against emulated USB instruments
(qvsim usb --help).)";

// The options in the result stay at their defaults; a caller must look at outcome before using
// them.
ParsedCommandLine exitWith(int code, std::string output) {
    ParsedCommandLine result;
    result.outcome = ParsedCommandLine::Outcome::Exit;
    result.exitCode = code;
    result.output = std::move(output);
    return result;
}

}  // namespace

InstrumentIdentity identityOf(const Options& options, std::size_t index) {
    InstrumentIdentity identity = options.identity;
    const auto offset = static_cast<std::uint32_t>(index);
    identity.ip += offset;
    if (!options.gatewayGiven) identity.gateway = (identity.ip & 0xFFFFFF00) | 1;
    // The mask keeps the sum within 48 bits, so the highest MAC wraps to zero; the cast below
    // wraps the board id at 16 bits in the same way.
    identity.mac = (identity.mac + index) & 0xFFFFFFFFFFFFULL;
    identity.boardId = static_cast<std::uint16_t>(identity.boardId + index);
    return identity;
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
    CLI::App app(
        "Simulates laboratory instruments on TCP: the frame protocol on port 6653 and the command\n"
        "protocol on port 7 (binding port 7 needs root). Stops on SIGINT or SIGTERM.",
        "qvsim");
    app.set_help_flag("-h,--help", "show this help and exit");
    app.set_version_flag("--version", QVSIM_VERSION, "print the version and exit");
    app.footer(kFooter);
    app.get_formatter()->column_width(30);

    ParsedCommandLine result;
    Options& options = result.options;
    InstrumentIdentity& identity = options.identity;
    std::optional<std::uint32_t> address, ip, mask, gateway;
    bool noFrame = false, noCommand = false;

    auto flag = [&app](const char* name, bool& target, const char* help, const char* group) {
        return app.add_flag(name, target, help)->disable_flag_override()->group(group);
    };

    addRead(app, "--address", "IPv4 address to listen on (default 127.0.0.1); any 127.x.y.z works",
            "Listening", "A", dottedInto(&address, "an IPv4 address such as 127.0.0.5"));
    addRead(app, "--count",
            "N instruments on consecutive addresses; instrument i adds i to its\n"
            "address, MAC and board id (default 1)",
            "Listening", "N", numberInto(&options.count, 1, kMaxCount));
    CLI::Option* noFrameOption = flag(
        "--no-frame", noFrame, "do not listen on port 6653 (connections are refused)", "Listening");
    flag("--no-command", noCommand, "do not listen on port 7 (connections are refused)",
         "Listening")
        ->excludes(noFrameOption);
    flag("--blackhole", options.blackhole,
         "listen but never accept, the accept queue kept full: connection\n"
         "attempts get no answer and stay pending",
         "Listening");
    flag("--follow-address", options.followAddress,
         "move an instrument's listeners to the address in its registers 3/4\n"
         "whenever a write changes either half, as an instrument that applies\n"
         "a new address at once; connections already made stay",
         "Listening");
    flag("--quiet-network", options.quietNetwork,
         "leave every other local address silent on the ports served (no\n"
         "refusal), as free addresses of a real network; affects the whole\n"
         "network namespace, so run it in one of its own",
         "Listening");

    addRead(app, "--ip", "address in registers 3/4 (default: the listening address)", "Instrument",
            "A.B.C.D", dottedInto(&ip, "A.B.C.D"));
    addRead(app, "--mask", "netmask in registers 5/6 (default 255.255.255.0)", "Instrument",
            "A.B.C.D", dottedInto(&mask, "A.B.C.D"));
    addRead(app, "--gateway", "gateway in registers 7/8 (default: the ip with last octet 1)",
            "Instrument", "A.B.C.D", dottedInto(&gateway, "A.B.C.D"));
    identity.mac = kDefaultMac;
    addRead(app, "--mac", "MAC address in registers 26-28 (default 02:51:56:00:00:01)",
            "Instrument", "MAC", [&identity](const std::string& text) {
                const auto mac = qvtools::parseMac(text);
                if (!mac) return invalid(text, "aa:bb:cc:dd:ee:ff");
                identity.mac = *mac;
                return std::string();
            });
    identity.boardId = kDefaultBoardId;
    addRead(app, "--board-id", "register 20 (default 0x2711); decimal or 0x hex", "Instrument", "N",
            numberInto(&identity.boardId, 0, 0xFFFF));
    identity.firmwareRevision = kDefaultFirmwareRevision;
    addRead(app, "--fw-rev", "register 9 (default 0x0105)", "Instrument", "N",
            numberInto(&identity.firmwareRevision, 0, 0xFFFF));
    app.add_option("--state", options.statePath,
                   "load register values from this JSON file at start (at most\n" +
                       std::to_string(kMaxStateFileBytes >> 20) + " MiB)")
        ->type_name("FILE")
        ->group("Instrument");
    app.add_option("--save", options.savePath, "write the registers to this JSON file when stopped")
        ->type_name("FILE")
        ->group("Instrument");

    addRead(app, "--encoding",
            "answer to the encoding probe: binary (default, 0x00), text (0x01)\n"
            "or none; requests are accepted in both encodings",
            "Behaviour", "E", [&options](const std::string& text) {
                const std::pair<const char*, ProbeAnswer> answers[] = {
                    {"binary", ProbeAnswer::Binary},
                    {"text", ProbeAnswer::Text},
                    {"none", ProbeAnswer::None}};
                for (const auto& [name, answer] : answers) {
                    if (text == name) {
                        options.probeAnswer = answer;
                        return std::string();
                    }
                }
                return invalid(text, "binary, text or none");
            });
    flag("--verbose", options.verbose,
         "log requests, replies and connections on stdout, one timestamped\n"
         "line each",
         "Behaviour");
    addRepeated(app, "--fault", "misbehave on purpose (rules below); repeatable", "Behaviour",
                "RULE", &options.faults, parseFaultRule);
    addChaosOptions(app, "Behaviour",
                    {"seeded random faults on a share of the replies (below)",
                     "share of replies that misbehave under --chaos (default 0.2)",
                     "longest pause of a late or split reply under --chaos (default 3000)"},
                    &options.chaos);
    CLI::Option* bootPageOption =
        addRead(app, "--boot-loader-page",
                "a boot loader on this register page (0..15): frame writes to it are\n"
                "stored but, as by a real boot loader, not answered",
                "Behaviour", "P", numberInto(&options.bootLoader.page, 0, 15));
    flag("--answer-boot-loader", options.bootLoader.answer,
         "the boot loader answers those writes after all, though no answer\n"
         "is awaited",
         "Behaviour")
        ->needs(bootPageOption);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return exitWith(0, app.help());
    } catch (const CLI::CallForVersion&) {
        return exitWith(0, std::string("qvsim ") + QVSIM_VERSION + "\n");
    } catch (const CLI::ParseError& error) {
        return exitWith(2, parseErrorText(app, error, argc, argv, "qvsim"));
    }

    options.frameEnabled = !noFrame;
    options.commandEnabled = !noCommand;
    if (address) {
        options.addressValue = *address;
        options.address = formatAddress(*address);
    }
    if (options.addressValue > UINT32_MAX - (options.count - 1)) {
        return exitWith(
            2, "--count " + std::to_string(options.count) + " runs past the last IPv4 address");
    }
    identity.ip = ip.value_or(options.addressValue);
    identity.mask = mask.value_or(kDefaultMask);
    options.gatewayGiven = gateway.has_value();
    identity.gateway = gateway.value_or((identity.ip & 0xFFFFFF00) | 1);
    return result;
}

}  // namespace qvsim
