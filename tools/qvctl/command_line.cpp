#include "command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>

#include "address_probe.h"
#include "help_format.h"
#include "qvconnector.h"
#include "value_text.h"

// The options of qvctl serve, added to its subcommand below.
#include "serve/serve_options.h"

namespace qvctl {
namespace {

const char kAddressHelp[] =
    "ADDRESS is the instrument's IPv4 address as four decimal numbers (192.168.1.9), usb:N for "
    "the USB instrument at position N with the type that 'qvctl usb list' shows there, or "
    "usb:N:TYPE to give the type. Numbers are decimal or 0x hex.";

const char kMainFooter[] =
    "Run 'qvctl help COMMAND' or 'qvctl COMMAND --help' for a command's options.\n"
    "--trace on any command shows the library's wire trace on standard error; --json on any "
    "command prints JSON on standard output, failures included.\n"
    "Exit codes: 0 success, 1 an instrument operation failed, 2 bad usage, 130 interrupted.";

// The words as CLI11 collects them; checked by validators during the parse and converted after.
struct Words {
    std::string address;
    std::string reg;
    std::string value;
    std::string page = "0";
    std::string flag = "1";
    std::string ip, mask, gateway, compatIp;
    std::string range;
    std::vector<std::string> helpTopic;
};

CLI::Validator addressCheck() {
    return CLI::Validator(
        [](std::string& text) {
            std::string why;
            return parseTarget(text, &why) ? std::string() : why;
        },
        "");
}

CLI::Validator numberCheck(std::uint32_t max, const std::string& what) {
    return CLI::Validator(
        [max, what](std::string& text) {
            if (parseNumber(text, max)) return std::string();
            return what + " must be a number 0-" + std::to_string(max) +
                   " (decimal or 0x hex), not '" + text + "'";
        },
        "");
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parseRegisterRange(const std::string& text) {
    const std::size_t dots = text.find("..");
    const auto first = parseNumber(text.substr(0, dots), 2047);
    if (dots == std::string::npos) {
        if (!first) return std::nullopt;
        return std::make_pair(*first, *first);
    }
    const auto last = parseNumber(text.substr(dots + 2), 2047);
    if (!first || !last || *last < *first) return std::nullopt;
    return std::make_pair(*first, *last);
}

CLI::Validator registerRangeCheck() {
    return CLI::Validator(
        [](std::string& text) {
            if (parseRegisterRange(text)) return std::string();
            return "register must be a number 0-2047 or a range REG..REG2 in rising order "
                   "(decimal or 0x hex), not '" +
                   text + "'";
        },
        "");
}

CLI::Validator dottedCheck() {
    return CLI::Validator(
        [](std::string& text) {
            if (parseDotted(text)) return std::string();
            return "needs a dotted IPv4 address such as 192.168.1.2, not '" + text + "'";
        },
        "");
}

CLI::Validator rangeCheck() {
    return CLI::Validator(
        [](std::string& text) {
            std::string why;
            return parseCidr(text, &why) ? std::string() : why;
        },
        "");
}

// The options every command takes, wherever they stand on the line.
void addCommonFlags(CLI::App* app, CommandLine* line) {
    app->add_flag("--trace", line->trace, "show the library's wire trace on standard error");
    app->add_flag("--json", line->json, "print JSON on standard output, failures included");
}

void addAddress(CLI::App* app, Words* words) {
    app->add_option("ADDRESS", words->address, "instrument address (see below)")
        ->type_name("ADDRESS")
        ->required()
        ->check(addressCheck());
    app->footer(kAddressHelp);
}

void addPage(CLI::App* app, Words* words) {
    app->add_option("--page", words->page, "register page 0-15 (default 0)")
        ->type_name("P")
        ->check(numberCheck(15, "page"));
}

// REG and VALUE of a single register write (reg write, bootloader).
void addRegisterAndValue(CLI::App* app, Words* words) {
    app->add_option("REG", words->reg, "register 0-2047")
        ->type_name("REG")
        ->required()
        ->check(numberCheck(2047, "register"));
    app->add_option("VALUE", words->value, "value 0-65535")
        ->type_name("VALUE")
        ->required()
        ->check(numberCheck(0xFFFF, "value"));
}

void addDottedOption(CLI::App* app, const char* name, std::string& target, const char* what) {
    app->add_option(name, target, what)->type_name("A.B.C.D")->check(dottedCheck());
}

struct Parser {
    CommandLine line;
    Words words;
    CLI::App app{"qvctl: reach laboratory instruments over Ethernet or USB", "qvctl"};
    std::vector<std::pair<CLI::App*, Command>> commands;

    CLI::App* command(CLI::App* parent, const std::string& name, const std::string& description,
                      Command kind) {
        CLI::App* sub = parent->add_subcommand(name, description);
        sub->group("Commands");
        if (kind != Command::None) commands.emplace_back(sub, kind);
        addCommonFlags(sub, &line);
        return sub;
    }

    Parser() {
        app.formatter(std::make_shared<HelpFormatter>());
        app.set_help_flag("-h,--help", "show this help and exit");
        app.set_version_flag("--version", std::string("qvctl ") + QVCONNECTOR_VERSION_STRING,
                             "print the version and exit");
        app.require_subcommand(1);
        app.fallthrough();
        app.footer(kMainFooter);
        addCommonFlags(&app, &line);

        CLI::App* show = command(&app, "show",
                                 "print the instrument's network settings and identity; values "
                                 "that cannot be read are marked and make the exit code 1",
                                 Command::Show);
        addAddress(show, &words);

        CLI::App* set = command(&app, "set",
                                "change network settings; every value is checked before "
                                "anything is sent, and the address goes last",
                                Command::Set);
        addAddress(set, &words);
        addDottedOption(set, "--ip", words.ip, "new address");
        addDottedOption(set, "--mask", words.mask, "new netmask");
        addDottedOption(set, "--gateway", words.gateway, "new gateway");
        addDottedOption(set, "--compat-ip", words.compatIp, "new compatible-mode address");
        set->add_flag("--force", line.force, "send a netmask that is not ones then zeros");

        CLI::App* reg = command(&app, "reg", "read or write registers", Command::None);
        reg->require_subcommand(1);
        CLI::App* read = command(reg, "read",
                                 "read one register, or each of REG..REG2, one line (or JSON "
                                 "object) per register",
                                 Command::RegRead);
        addAddress(read, &words);
        read->add_option("REG", words.reg, "register 0-2047, or a range REG..REG2")
            ->type_name("REG[..REG2]")
            ->required()
            ->check(registerRangeCheck());
        addPage(read, &words);
        CLI::App* write = command(reg, "write", "write one register", Command::RegWrite);
        addAddress(write, &words);
        addRegisterAndValue(write, &words);
        addPage(write, &words);

        CLI::App* boot =
            command(&app, "bootloader", "pass one value to the boot loader", Command::BootLoader);
        addAddress(boot, &words);
        addRegisterAndValue(boot, &words);
        addPage(boot, &words);
        boot->add_option("--flag", words.flag, "write flag 0 or 1 (default 1)")
            ->type_name("F")
            ->check(numberCheck(1, "flag"));

        CLI::App* usb = command(&app, "usb", "USB instruments", Command::None);
        usb->require_subcommand(1);
        command(usb, "list", "list USB positions and instrument types", Command::UsbList);

        CLI::App* doctor = command(&app, "doctor",
                                   "check the way to an instrument step by step and say what "
                                   "to try next",
                                   Command::Doctor);
        addAddress(doctor, &words);

        CLI::App* scan = command(&app, "scan",
                                 "find instruments in an address range (at most a /16); "
                                 "without a range, list USB instruments",
                                 Command::Scan);
        scan->add_option("CIDR", words.range, "address range such as 192.168.1.0/24")
            ->type_name("CIDR")
            ->check(rangeCheck());
        scan->add_option("--timeout", line.timeoutMs,
                         "time limit per address in milliseconds, 10-60000 (default 500): for "
                         "its connection attempts, and again for reading its identity")
            ->type_name("MS")
            ->check(CLI::Range(10, 60000));

        CLI::App* watch = command(&app, "watch",
                                  "read a register again and again and print each change with "
                                  "a timestamp, until interrupted or --count reads",
                                  Command::Watch);
        addAddress(watch, &words);
        watch->add_option("REG", words.reg, "register 0-2047")
            ->type_name("REG")
            ->required()
            ->check(numberCheck(2047, "register"));
        addPage(watch, &words);
        watch
            ->add_option("--interval", line.intervalMs,
                         "milliseconds between reads, 10-3600000 (default 1000)")
            ->type_name("MS")
            ->check(CLI::Range(10, 3600000));
        watch->add_option("--count", line.count, "stop after this many reads")
            ->type_name("N")
            ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40));

        CLI::App* serve = command(&app, "serve",
                                  "serve a Prometheus exporter and the live fleet page over HTTP "
                                  "(Linux)",
                                  Command::Serve);
        addServeOptions(serve, &line);

        CLI::App* help = app.add_subcommand("help", "show the help of qvctl or of a command");
        help->group("Commands");
        help->add_option("COMMAND", words.helpTopic, "command, such as show or 'reg read'")
            ->type_name("COMMAND");
    }

    // "qvctl reg read": the command the parse got as far as.
    std::string commandPath() const {
        std::string path = "qvctl";
        const CLI::App* at = &app;
        for (bool deeper = true; deeper;) {
            deeper = false;
            for (const CLI::App* sub : at->get_subcommands({})) {
                if (sub->parsed()) {
                    path += " " + sub->get_name();
                    at = sub;
                    deeper = true;
                    break;
                }
            }
        }
        return path;
    }

    // The help text of `qvctl help WORDS...`, or nullopt when the words name no command.
    std::optional<std::string> helpFor(const std::vector<std::string>& topic) {
        const CLI::App* target = &app;
        std::string prefix = "qvctl";
        for (const std::string& word : topic) {
            const CLI::App* next = nullptr;
            for (const CLI::App* sub : target->get_subcommands({})) {
                if (sub->get_name() == word) next = sub;
            }
            if (next == nullptr) return std::nullopt;
            if (target != &app) prefix += " " + target->get_name();
            target = next;
        }
        return target == &app ? app.help() : target->help(prefix);
    }

    void convert(Command kind) {
        line.command = kind;
        if (!words.address.empty()) {
            std::string why;
            line.target = *parseTarget(words.address, &why);
        }
        line.page = *parseNumber(words.page, 15);
        line.bootFlag = *parseNumber(words.flag, 1);
        if (!words.reg.empty()) {
            const auto range = *parseRegisterRange(words.reg);
            line.firstRegister = range.first;
            line.lastRegister = range.second;
        }
        if (!words.value.empty()) {
            line.value = static_cast<std::uint16_t>(*parseNumber(words.value, 0xFFFF));
        }
        const std::pair<SettingChange::Kind, const std::string*> settings[] = {
            {SettingChange::Kind::Mask, &words.mask},
            {SettingChange::Kind::Gateway, &words.gateway},
            {SettingChange::Kind::Address, &words.ip},
            {SettingChange::Kind::CompatibleAddress, &words.compatIp},
        };
        for (const auto& [setting, text] : settings) {
            if (!text->empty()) line.changes.push_back({setting, *parseDotted(*text), *text});
        }
        if (!words.range.empty()) {
            std::string why;
            line.scanRange = words.range;
            line.scanAddresses = *parseCidr(words.range, &why);
        }
    }
};

// A netmask is a run of ones then zeros; anything else would cut the instrument off its own
// network, so it is sent only with --force.
std::optional<std::string> netmaskRefusal(const CommandLine& line) {
    for (const SettingChange& change : line.changes) {
        const std::uint32_t hostBits = ~change.value;
        if (change.kind != SettingChange::Kind::Mask || line.force) continue;
        if ((hostBits & (hostBits + 1)) == 0) continue;
        return "qvctl: --mask " + change.text +
               " is not a netmask (ones then zeros, such as 255.255.255.0); --force sends it "
               "anyway";
    }
    return std::nullopt;
}

CommandLine finish(std::string message, bool toStandardError, int exitCode) {
    CommandLine line;
    line.finished = true;
    line.message = std::move(message);
    if (!line.message.empty() && line.message.back() != '\n') line.message += '\n';
    line.toStandardError = toStandardError;
    line.exitCode = exitCode;
    return line;
}

}  // namespace

CommandLine parseCommandLine(int argc, const char* const* argv) {
    Parser parser;
    const std::string mainHelp = parser.app.help();  // before a parse selects a command
    if (argc < 2) return finish(mainHelp, true, kExitUsage);
    std::vector<std::string> args;
    for (int i = argc - 1; i > 0; --i) args.emplace_back(argv[i] ? argv[i] : "");
    // The first word that is not an option names the command; say so plainly when it names none.
    for (int i = 1; i < argc && argv[i]; ++i) {
        const std::string word = argv[i];
        if (!word.empty() && word[0] == '-') continue;
        const auto commands = parser.app.get_subcommands({});
        const bool known = std::any_of(commands.begin(), commands.end(), [&](const CLI::App* sub) {
            return sub->get_name() == word;
        });
        if (!known) {
            return finish("qvctl: unknown command '" + word + "' (see qvctl --help)", true,
                          kExitUsage);
        }
        break;
    }
    try {
        parser.app.parse(args);
    } catch (const CLI::CallForHelp&) {
        return finish(parser.app.help(), false, kExitOk);
    } catch (const CLI::CallForAllHelp&) {
        return finish(parser.app.help("", CLI::AppFormatMode::All), false, kExitOk);
    } catch (const CLI::CallForVersion& version) {
        CommandLine line = finish(version.what(), false, kExitOk);
        line.version = true;
        return line;
    } catch (const CLI::ParseError& error) {
        return finish(
            std::string("qvctl: ") + error.what() + " (see " + parser.commandPath() + " --help)",
            true, kExitUsage);
    }
    if (parser.app.got_subcommand("help")) {
        const auto text = parser.words.helpTopic.empty() ? std::optional<std::string>(mainHelp)
                                                         : parser.helpFor(parser.words.helpTopic);
        if (!text) {
            std::string topic;
            for (const std::string& word : parser.words.helpTopic) topic += " " + word;
            return finish("qvctl: no command" + topic + " (see qvctl --help)", true, kExitUsage);
        }
        return finish(*text, false, kExitOk);
    }
    for (const auto& [sub, kind] : parser.commands) {
        if (sub->parsed()) {
            parser.convert(kind);
            CommandLine line = std::move(parser.line);
            if (kind == Command::Set) {
                if (auto refusal = netmaskRefusal(line)) return finish(*refusal, true, kExitUsage);
            }
            if (kind == Command::Set && line.changes.empty()) {
                return finish(
                    "qvctl: set needs at least one of --ip --mask --gateway --compat-ip "
                    "(see qvctl set --help)",
                    true, kExitUsage);
            }
            return line;
        }
    }
    return finish("qvctl: a command is needed (see qvctl --help)", true, kExitUsage);
}

}  // namespace qvctl
