#include "usb_options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>

#include "hex.h"

namespace qvsim::usb {
namespace {

constexpr std::size_t kMaxCount = 16;

const char* const kFooter =
    R"(Runs PROGRAM, and whatever it starts, against emulated USB instruments: a umockdev testbed
with the instruments' descriptors, PROGRAM started under umockdev's preloaded library, and the
instruments' firmware answering its transfers. Instrument i sits on bus 1 at port i + 1, so the
library lists it at position i. The exit status is PROGRAM's (128 + N when signal N ended it).
SIGUSR1 removes the instruments, SIGUSR2 plugs them back; other signals go on to PROGRAM.

Faults (--fault RULE, repeatable):
  silent          no reply to the report
  late:MS         the reply MS milliseconds after the report
  short[:N]       only the first N bytes of the reply (default 1)
  oversized[:N]   N noise bytes after the reply (default: more than one packet holds)
  noise           an unasked report of noise right after the reply
  unasked:MS      every MS milliseconds an unasked report: the last reply again, or noise
  untaken         the report's OUT transfer is never taken; it stays until cancelled
  remove-after:N  the instruments leave the bus once they took their Nth report
  replug:MS       a removed instrument comes back MS milliseconds later
silent, late, short, oversized, noise and untaken take @K[,L...] for the reports they concern
(1-based, every report counted, network writes included), e.g. silent@2.

Chaos (--chaos SEED): a share (--chaos-rate) of the reports misbehave, late, short, oversized,
followed by noise, unanswered or never taken, drawn from the seed, the instrument and the
report's number alone.)";

template <typename Parse>
CLI::Validator accepts(Parse parse, const std::string& expected) {
    return CLI::Validator(
        [parse, expected](std::string& value) -> std::string {
            if (parse(value)) return {};
            return "invalid value '" + value + "' (expected " + expected + ")";
        },
        "");
}

std::optional<std::vector<int>> parseTypes(const std::string& text) {
    std::vector<int> types;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const auto type = parseNumber(text.substr(start, comma - start), 27);
        if (!type || *type == 0) return std::nullopt;
        types.push_back(static_cast<int>(*type));
        start = comma + 1;
    }
    return types;
}

std::optional<double> parseRate(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value >= 0.0 && value <= 1.0)) return std::nullopt;
    return value;
}

ParsedUsbCommandLine exitWith(int code, std::string output) {
    ParsedUsbCommandLine result;
    result.run = false;
    result.exitCode = code;
    result.output = std::move(output);
    return result;
}

}  // namespace

ParsedUsbCommandLine parseUsbCommandLine(int argc, const char* const* argv) {
    CLI::App app("Emulated USB instruments for one program.",
                 "qvsim usb [OPTIONS] -- PROGRAM [ARGS]");
    app.footer(kFooter);
    app.get_formatter()->column_width(30);
    std::string count = "1", types = "5", endpoint = "bulk", chaosSeed, chaosRate = "0.2";
    std::string chaosDelay = "3000";
    std::vector<std::string> faults;
    ParsedUsbCommandLine result;
    UsbOptions& options = result.options;

    app.add_option("--count", count, "N instruments, at positions 0 to N-1 (default 1, at most 16)")
        ->check(accepts(
            [](const std::string& t) {
                const auto n = parseNumber(t, kMaxCount);
                return n && *n > 0;
            },
            "1..16"))
        ->type_name("N");
    app.add_option("--type", types,
                   "instrument type 1..27 (product id 0x0A00 + T; default 5); a list\n"
                   "T1,T2,... gives instrument i the ith type, the last one the rest")
        ->check(accepts(parseTypes, "1..27, or a comma-separated list of them"))
        ->type_name("T");
    app.add_option("--state", options.statePath,
                   "register values read from this JSON file at start (when it exists)\n"
                   "and written to it when PROGRAM ends; the state file of qvsim")
        ->type_name("FILE");
    app.add_option("--endpoint", endpoint,
                   "the IN endpoint: bulk (default) or interrupt:MS, polled every MS\n"
                   "milliseconds and completing one transfer a poll")
        ->check(accepts(parseEndpoint, "bulk or interrupt:1..255"))
        ->type_name("E");
    app.add_option("--fault", faults, "misbehave on purpose (rules below); repeatable")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                std::string error;
                return parseUsbFaultRule(value, &error) ? std::string() : error;
            },
            ""))
        ->allow_extra_args(false)
        ->type_name("RULE");
    CLI::Option* chaosOption =
        app.add_option("--chaos", chaosSeed, "seeded random faults on a share of the reports")
            ->check(accepts([](const std::string& t) { return parseNumber(t, UINT64_MAX); },
                            "a number"))
            ->type_name("SEED");
    app.add_option("--chaos-rate", chaosRate, "share of reports that misbehave (default 0.2)")
        ->check(accepts(parseRate, "a number from 0 to 1"))
        ->needs(chaosOption)
        ->type_name("R");
    app.add_option("--chaos-delay", chaosDelay, "longest delay of a late reply (default 3000)")
        ->check(accepts(
            [](const std::string& t) {
                const auto n = parseNumber(t, 600000);
                return n && *n > 0;
            },
            "1..600000"))
        ->needs(chaosOption)
        ->type_name("MS");
    app.add_flag("--verbose", options.verbose, "log every report and reply on standard error")
        ->disable_flag_override();

    // Everything after "--" is the program's, whatever it looks like.
    int ours = argc;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ours = i;
            break;
        }
    }
    try {
        app.parse(ours, argv);
    } catch (const CLI::CallForHelp&) {
        return exitWith(0, app.help());
    } catch (const CLI::ParseError& error) {
        std::string message = error.what();
        for (char& c : message) {
            if (c == '\n') c = ' ';
        }
        return exitWith(2, message + " (see qvsim usb --help)");
    }
    for (int i = ours + 1; i < argc; ++i) options.program.emplace_back(argv[i]);
    if (options.program.empty()) {
        return exitWith(2, "no program to run (qvsim usb [OPTIONS] -- PROGRAM [ARGS])");
    }
    options.count = static_cast<std::size_t>(*parseNumber(count, kMaxCount));
    options.types = *parseTypes(types);
    options.endpoint = *parseEndpoint(endpoint);
    for (const std::string& text : faults) {
        std::string error;
        options.faults.push_back(*parseUsbFaultRule(text, &error));
    }
    if (!chaosSeed.empty()) {
        options.chaos.enabled = true;
        options.chaos.seed = *parseNumber(chaosSeed, UINT64_MAX);
    }
    options.chaos.rate = *parseRate(chaosRate);
    options.chaos.maxDelayMs = static_cast<int>(*parseNumber(chaosDelay, 600000));
    return result;
}

}  // namespace qvsim::usb
