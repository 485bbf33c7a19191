/*
 * Turns the arguments of a qvsim usb run into a ParsedUsbCommandLine. The arguments are split at
 * the first "--": those before it go through CLI11, whose option readers write straight into the
 * options of the result, and those after it are copied unread as the program to run. Lists and the
 * endpoint are parsed into a temporary first, so bad text leaves the default in place. Nothing is
 * printed and the process is not ended here: help and errors come back as an exit code and a text
 * for the caller.
 */
#include "usb_options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>

#include "hex.h"
#include "option_readers.h"
#include "text_numbers.h"

namespace qvsim::usb {
namespace {

// The help text of --count states this limit and the default in words, so a change here needs one
// there.
constexpr std::size_t kMaxCount = 16;

// Shown after the options by --help. The fault rules are parsed by parseUsbFaultRule, not from
// this text, so the two have to be kept in step by hand.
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

// Used by macOf only while no --mac was given; the help text of --mac spells out the same address.
constexpr std::uint64_t kDefaultMac = 0x025156000001ULL;
// The 48 bits of a MAC address: counting up past ff:ff:ff:ff:ff:ff wraps to zero instead of
// spilling into higher bits.
constexpr std::uint64_t kMacBits = 0xFFFFFFFFFFFFULL;

// One entry that does not parse refuses the whole list. The loop runs at least once, even for
// empty text, so a list that is returned has at least one entry.
std::optional<std::vector<std::uint64_t>> parseMacs(const std::string& text) {
    std::vector<std::uint64_t> macs;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without another comma find gives npos, which min turns into the end of the text, so the
        // last entry needs no case of its own.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const auto mac = qvtools::parseMac(text.substr(start, comma - start));
        if (!mac) return std::nullopt;
        macs.push_back(*mac);
        // After the last entry this is size + 1, which ends the loop. After a trailing comma it
        // equals size, so the empty piece behind that comma is still parsed as an entry.
        start = comma + 1;
    }
    return macs;
}

// Splits as parseMacs does: for "3,7" the pieces start at 0 and 2, and start = 4 ends the loop.
// The list returned is never empty, which UsbOptions::typeOf relies on when it takes size() - 1.
std::optional<std::vector<int>> parseTypes(const std::string& text) {
    std::vector<int> types;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const auto type = qvtools::parseNumber(text.substr(start, comma - start), 27);
        // parseNumber is given only the upper bound, so zero is refused here.
        if (!type || *type == 0) return std::nullopt;
        types.push_back(static_cast<int>(*type));
        start = comma + 1;
    }
    return types;
}

// The result carries default options: whatever was read before the help request or the error is
// dropped.
ParsedUsbCommandLine exitWith(int code, std::string output) {
    ParsedUsbCommandLine result;
    result.run = false;
    result.exitCode = code;
    result.output = std::move(output);
    return result;
}

}  // namespace

std::uint64_t UsbOptions::macOf(std::size_t index) const {
    if (macs.empty()) return (kDefaultMac + index) & kMacBits;
    if (index < macs.size()) return macs[index];
    // With two addresses listed, instrument 1 has the second as it stands, and instrument 3 gets
    // the second plus 3 - 1 = 2.
    return (macs.back() + (index - (macs.size() - 1))) & kMacBits;
}

ParsedUsbCommandLine parseUsbCommandLine(int argc, const char* const* argv) {
    CLI::App app("qvsim usb [OPTIONS] -- PROGRAM [ARGS]: emulated USB instruments for PROGRAM.",
                 "qvsim usb");
    app.set_help_flag("-h,--help", "show this help and exit");
    app.footer(kFooter);
    app.get_formatter()->column_width(30);
    ParsedUsbCommandLine result;
    // The readers below keep references and pointers into this object and write through them
    // during app.parse, so result has to outlive the parse.
    UsbOptions& options = result.options;
    const std::string group = "Options";

    addRead(app, "--count", "N instruments, at positions 0 to N-1 (default 1, at most 16)", group,
            "N", numberInto(&options.count, 1, kMaxCount));
    addRead(app, "--type",
            "instrument type 1..27 (product id 0x0A00 + T; default 5); a list\n"
            "T1,T2,... gives instrument i the ith type, the last one the rest",
            group, "T", [&options](const std::string& text) {
                const auto types = parseTypes(text);
                if (!types) return invalid(text, "1..27, or a comma-separated list of them");
                options.types = *types;
                return std::string();
            });
    addRead(app, "--mac",
            "MAC address of instrument 0 (default 02:51:56:00:00:01); a list\n"
            "M1,M2,... gives instrument i the ith, the rest counting up from the last",
            group, "MAC", [&options](const std::string& text) {
                const auto macs = parseMacs(text);
                if (!macs) return invalid(text, "aa:bb:cc:dd:ee:ff, or a comma-separated list");
                options.macs = *macs;
                return std::string();
            });
    // Only the path is stored. The file is not required to exist, since a first run may be the one
    // that creates it.
    app.add_option("--state", options.statePath,
                   "register values read from this JSON file at start (when it exists)\n"
                   "and written to it when PROGRAM ends; the state file of qvsim")
        ->type_name("FILE")
        ->group(group);
    // Only the kind and the interval come from the text; maxPacket keeps its default of 64.
    addRead(app, "--endpoint",
            "the IN endpoint: bulk (default) or interrupt:MS, polled every MS\n"
            "milliseconds and completing one transfer a poll",
            group, "E", [&options](const std::string& text) {
                const auto endpoint = parseEndpoint(text);
                if (!endpoint) return invalid(text, "bulk or interrupt:1..255");
                options.endpoint = *endpoint;
                return std::string();
            });
    addRepeated(app, "--fault", "misbehave on purpose (rules below); repeatable", group, "RULE",
                &options.faults, parseUsbFaultRule);
    addChaosOptions(app, group,
                    {"seeded random faults on a share of the reports",
                     "share of reports that misbehave (default 0.2)",
                     "longest delay of a late reply (default 3000)"},
                    &options.chaos);
    // Without disable_flag_override CLI11 would also accept a value, as in --verbose=false; with
    // it the flag can only be given bare.
    app.add_flag("--verbose", options.verbose, "log every report and reply on standard error")
        ->disable_flag_override();
    addRead(app, "--address",
            "instrument 0's address in registers 3/4 (default 192.168.1.2);\n"
            "instrument i adds i",
            group, "A", [&options](const std::string& text) {
                const auto value = qvtools::parseDotted(text);
                if (!value) return invalid(text, "an IPv4 address such as 127.0.0.5");
                options.address = *value;
                return std::string();
            });
    app.add_flag("--shared-address", options.sharedAddress,
                 "every instrument at the --address, as instruments fresh from the\n"
                 "factory")
        ->disable_flag_override()
        ->group(group);
    // The pointer is kept so that --quiet-network can name this option in needs(): given without
    // --tcp, it fails the parse and ends with code 2.
    CLI::Option* tcp =
        app.add_flag("--tcp", options.tcp,
                     "each instrument also answers the frame protocol on TCP 6653 at the\n"
                     "address its registers hold, from the same registers, and moves\n"
                     "there whenever a write over USB or TCP changes that address;\n"
                     "instruments on one address share it, and which answers a\n"
                     "connection is chance")
            ->disable_flag_override()
            ->group(group);
    app.add_flag("--quiet-network", options.quietNetwork,
                 "with --tcp: every other local address stays silent on port 6653\n"
                 "(as qvsim --quiet-network)")
        ->disable_flag_override()
        ->group(group)
        ->needs(tcp);

    // Everything after "--" is the program's, whatever it looks like.
    int ours = argc;
    // For "qvsim --count 2 -- app -- x" ours becomes 3 and the program is app, --, x: only the
    // first "--" separates. Without one, ours stays argc and the program stays empty.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ours = i;
            break;
        }
    }
    // Passing ours as the argument count hides "--" and the program's own options from CLI11.
    // CallForHelp derives from ParseError, so its handler has to come first, or --help would end
    // with code 2.
    try {
        app.parse(ours, argv);
    } catch (const CLI::CallForHelp&) {
        return exitWith(0, app.help());
    } catch (const CLI::ParseError& error) {
        return exitWith(2, parseErrorText(app, error, ours, argv, "qvsim usb"));
    }
    for (int i = ours + 1; i < argc; ++i) options.program.emplace_back(argv[i]);
    // Covers both a missing "--" and one with nothing after it. It is checked after the parse, so
    // --help works without a program and a bad option is reported first.
    if (options.program.empty()) {
        return exitWith(2, "no program to run (qvsim usb [OPTIONS] -- PROGRAM [ARGS])");
    }
    return result;
}

}  // namespace qvsim::usb
