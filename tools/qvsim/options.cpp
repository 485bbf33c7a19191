#include "options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <optional>

#include "hex.h"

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

std::optional<std::uint32_t> parseIpv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

std::optional<std::uint64_t> parseMac(const std::string& text) {
    // Exactly six two-digit groups separated by colons.
    if (text.size() != 17) return std::nullopt;
    std::uint64_t mac = 0;
    for (std::size_t group = 0; group < 6; ++group) {
        const std::size_t at = group * 3;
        const int high = hexDigitValue(text[at]);
        const int low = hexDigitValue(text[at + 1]);
        if (high < 0 || low < 0 || (group < 5 && text[at + 2] != ':')) return std::nullopt;
        mac = mac << 8 | static_cast<std::uint64_t>(high << 4 | low);
    }
    return mac;
}

std::optional<double> parseRate(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value >= 0.0 && value <= 1.0)) return std::nullopt;
    return value;
}

// A CLI11 check from a parser: the value is valid when the parser accepts it.
template <typename Parse>
CLI::Validator accepts(Parse parse, const std::string& expected) {
    return CLI::Validator(
        [parse, expected](std::string& value) -> std::string {
            if (parse(value)) return {};
            return "invalid value '" + value + "' (expected " + expected + ")";
        },
        "");
}

CLI::Validator faultRule() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            std::string error;
            return parseFaultRule(value, &error) ? std::string() : error;
        },
        "");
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
    identity.mac = (identity.mac + index) & 0xFFFFFFFFFFFFULL;
    identity.boardId = static_cast<std::uint16_t>(identity.boardId + index);
    return identity;
}

ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
    CLI::App app(
        "Simulates laboratory instruments on TCP: the frame protocol on port 6653 and the command\n"
        "protocol on port 7 (binding port 7 needs root). Stops on SIGINT or SIGTERM.",
        "qvsim");
    app.set_version_flag("--version", QVSIM_VERSION, "print the version and exit");
    app.footer(kFooter);
    app.get_formatter()->column_width(30);

    std::string address, encoding = "binary", ip, mask, gateway, mac, boardId, firmwareRevision;
    std::string chaosSeed, chaosRate = "0.2", chaosDelay = "3000", count = "1", bootPage;
    std::vector<std::string> faults;
    bool noFrame = false, noCommand = false, verbose = false, blackhole = false;
    bool answerBootLoader = false;
    ParsedCommandLine result;
    Options& options = result.options;

    const auto ipv4 = accepts(parseIpv4, "an IPv4 address such as 127.0.0.5");
    const auto number16 = accepts([](const std::string& t) { return parseNumber(t, 0xFFFF); },
                                  "0..65535, decimal or 0x hex");
    auto flag = [&app](const char* name, bool& target, const char* help) {
        app.add_flag(name, target, help)->disable_flag_override()->group("Listening");
    };
    auto option = [&app](const char* name, std::string& target, const char* help,
                         const std::string& group = "Options") {
        return app.add_option(name, target, help)->group(group);
    };

    option("--address", address,
           "IPv4 address to listen on (default 127.0.0.1); any 127.x.y.z works", "Listening")
        ->check(ipv4)
        ->type_name("A");
    option("--count", count,
           "N instruments on consecutive addresses; instrument i adds i to its\n"
           "address, MAC and board id (default 1)",
           "Listening")
        ->check(accepts(
            [](const std::string& t) {
                const auto n = parseNumber(t, kMaxCount);
                return n && *n > 0;
            },
            "1..1024"))
        ->type_name("N");
    flag("--no-frame", noFrame, "do not listen on port 6653 (connections are refused)");
    flag("--no-command", noCommand, "do not listen on port 7 (connections are refused)");
    flag("--blackhole", blackhole,
         "listen but never accept, the accept queue kept full: connection\n"
         "attempts get no answer and stay pending");

    option("--ip", ip, "address in registers 3/4 (default: the listening address)", "Instrument")
        ->check(accepts(parseIpv4, "A.B.C.D"))
        ->type_name("A.B.C.D");
    option("--mask", mask, "netmask in registers 5/6 (default 255.255.255.0)", "Instrument")
        ->check(accepts(parseIpv4, "A.B.C.D"))
        ->type_name("A.B.C.D");
    option("--gateway", gateway, "gateway in registers 7/8 (default: the ip with last octet 1)",
           "Instrument")
        ->check(accepts(parseIpv4, "A.B.C.D"))
        ->type_name("A.B.C.D");
    option("--mac", mac, "MAC address in registers 26-28 (default 02:51:56:00:00:01)", "Instrument")
        ->check(accepts(parseMac, "aa:bb:cc:dd:ee:ff"))
        ->type_name("MAC");
    option("--board-id", boardId, "register 20 (default 0x2711); decimal or 0x hex", "Instrument")
        ->check(number16)
        ->type_name("N");
    option("--fw-rev", firmwareRevision, "register 9 (default 0x0105)", "Instrument")
        ->check(number16)
        ->type_name("N");
    option("--state", options.statePath, "load register values from this JSON file at start",
           "Instrument")
        ->type_name("FILE");
    option("--save", options.savePath, "write the registers to this JSON file when stopped",
           "Instrument")
        ->type_name("FILE");

    option("--encoding", encoding,
           "answer to the encoding probe: binary (default, 0x00), text (0x01)\n"
           "or none; requests are accepted in both encodings",
           "Behaviour")
        ->check(CLI::IsMember({"binary", "text", "none"}))
        ->type_name("E");
    app.add_flag("--verbose", verbose,
                 "log requests, replies and connections on stdout, one timestamped\n"
                 "line each")
        ->disable_flag_override()
        ->group("Behaviour");
    app.add_option("--fault", faults, "misbehave on purpose (rules below); repeatable")
        ->check(faultRule())
        ->allow_extra_args(false)
        ->type_name("RULE")
        ->group("Behaviour");
    CLI::Option* chaosOption =
        option("--chaos", chaosSeed, "seeded random faults on a share of the replies (below)",
               "Behaviour");
    chaosOption
        ->check(
            accepts([](const std::string& t) { return parseNumber(t, UINT64_MAX); }, "a number"))
        ->type_name("SEED");
    option("--chaos-rate", chaosRate, "share of replies that misbehave under --chaos (default 0.2)",
           "Behaviour")
        ->check(accepts(parseRate, "a number from 0 to 1"))
        ->needs(chaosOption)
        ->type_name("R");
    option("--chaos-delay", chaosDelay,
           "longest pause of a late or split reply under --chaos (default 3000)", "Behaviour")
        ->check(accepts(
            [](const std::string& t) {
                const auto n = parseNumber(t, 600000);
                return n && *n > 0;
            },
            "1..600000"))
        ->needs(chaosOption)
        ->type_name("MS");
    CLI::Option* bootPageOption =
        option("--boot-loader-page", bootPage,
               "a boot loader on this register page (0..15): frame writes to it are\n"
               "stored but, as by a real boot loader, not answered",
               "Behaviour")
            ->check(accepts([](const std::string& t) { return parseNumber(t, 15); }, "0..15"))
            ->type_name("P");
    app.add_flag("--answer-boot-loader", answerBootLoader,
                 "the boot loader answers those writes after all, though no answer\n"
                 "is awaited")
        ->disable_flag_override()
        ->needs(bootPageOption)
        ->group("Behaviour");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return exitWith(0, app.help());
    } catch (const CLI::CallForVersion&) {
        return exitWith(0, std::string("qvsim ") + QVSIM_VERSION + "\n");
    } catch (const CLI::ParseError& error) {
        std::string message = error.what();
        for (char& c : message) {
            if (c == '\n') c = ' ';
        }
        return exitWith(2, message + " (see --help)");
    }

    if (noFrame && noCommand) {
        return exitWith(2, "--no-frame and --no-command together leave nothing to serve");
    }
    options.frameEnabled = !noFrame;
    options.commandEnabled = !noCommand;
    options.verbose = verbose;
    options.blackhole = blackhole;
    options.probeAnswer = encoding == "text"   ? ProbeAnswer::Text
                          : encoding == "none" ? ProbeAnswer::None
                                               : ProbeAnswer::Binary;
    if (!address.empty()) {
        options.address = address;
        options.addressValue = *parseIpv4(address);
    }
    options.count = static_cast<std::size_t>(*parseNumber(count, kMaxCount));
    if (options.addressValue > UINT32_MAX - (options.count - 1)) {
        return exitWith(2, "--count " + count + " runs past the last IPv4 address");
    }
    for (const std::string& text : faults) {
        std::string error;
        options.faults.push_back(*parseFaultRule(text, &error));
    }
    if (!chaosSeed.empty()) {
        options.chaos.enabled = true;
        options.chaos.seed = *parseNumber(chaosSeed, UINT64_MAX);
    }
    options.chaos.rate = *parseRate(chaosRate);
    options.chaos.maxDelayMs = static_cast<int>(*parseNumber(chaosDelay, 600000));
    if (!bootPage.empty()) options.bootLoader.page = static_cast<int>(*parseNumber(bootPage, 15));
    options.bootLoader.answer = answerBootLoader;

    InstrumentIdentity& identity = options.identity;
    identity.ip = ip.empty() ? options.addressValue : *parseIpv4(ip);
    identity.mask = mask.empty() ? kDefaultMask : *parseIpv4(mask);
    options.gatewayGiven = !gateway.empty();
    identity.gateway = gateway.empty() ? (identity.ip & 0xFFFFFF00) | 1 : *parseIpv4(gateway);
    identity.mac = mac.empty() ? kDefaultMac : *parseMac(mac);
    identity.boardId = static_cast<std::uint16_t>(boardId.empty() ? kDefaultBoardId
                                                                  : *parseNumber(boardId, 0xFFFF));
    identity.firmwareRevision = static_cast<std::uint16_t>(
        firmwareRevision.empty() ? kDefaultFirmwareRevision
                                 : *parseNumber(firmwareRevision, 0xFFFF));
    return result;
}

}  // namespace qvsim
