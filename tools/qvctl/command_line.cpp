/*
 * Turns argv into a CommandLine: either a command with its values read and checked, or a finished
 * result with a message, an output stream and an exit code. A Parser builds the CLI11 command
 * tree, and the option callbacks write straight into its CommandLine while CLI11 parses.
 * parseCommandLine first looks for unknown command words, then runs the parse and turns CLI11's
 * exceptions into qvctl's own messages. After that it answers the help command, or finds the
 * parsed command and applies the checks that span several options. Nothing is printed here.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>

#include "address_probe.h"
#include "help_format.h"
#include "nearest_word.h"
#include <qvconnector.h>
#include "text_numbers.h"

// The options of qvctl serve, added to its subcommand below.
#include "serve/serve_options.h"

namespace qvctl {
namespace {

const char kAddressHelp[] =
    "ADDRESS is the instrument's IPv4 address as four decimal numbers (192.168.1.9), a host name "
    "that qvctl resolves to one IPv4 address, usb:N for the USB instrument at position N with the "
    "type that 'qvctl usb list' shows there, usb:N:TYPE to give the type, or "
    "usb:mac=02:51:56:00:00:01 for the USB instrument that reports that MAC (each listed "
    "instrument is opened in turn to read its MAC, see 'qvctl usb list --mac'). Numbers are "
    "decimal or 0x hex.";

const char kMainFooter[] =
    "Run 'qvctl help COMMAND' or 'qvctl COMMAND --help' for a command's options.\n"
    "--trace on any command shows the library's wire trace on standard error; --json on any "
    "command prints JSON on standard output, failures included.\n"
    "Exit codes: 0 success, 1 an instrument operation failed, 2 bad usage, 130 interrupted.";

// Upper limits for the readers below. The help texts and the message of readRegisterRange spell
// the same numbers out, so they have to change together.
constexpr std::uint32_t kLastRegister = 2047;
constexpr std::uint32_t kLastPage = 15;

// Reads one option's text and stores what it means; returns why not ("" when it could).
using Reader = std::function<std::string(const std::string& text)>;

// An option (or positional) whose text is read exactly once, by `read`, as CLI11 takes it.
CLI::Option* addRead(CLI::App* app, const std::string& name, const std::string& description,
                     const std::string& typeName, Reader read) {
    // Errors name an option by its own name and a positional by its type name: --page stays
    // "--page", while the REG of reg read shows as "REG[..REG2]".
    const std::string shown = name.rfind("-", 0) == 0 ? name : typeName;
    return app
        ->add_option_function<std::string>(
            name,
            [shown, read](const std::string& text) {
                const std::string why = read(text);
                // ValidationError is a ParseError, so parseCommandLine catches it and wraps it. A
                // reader's "page must be ..." ends up as "qvctl: --page: page must be ... (see
                // qvctl reg read --help)".
                if (!why.empty()) throw CLI::ValidationError(shown, why);
            },
            description)
        ->type_name(typeName);
}

// A number min-max into *target.
template <typename Number>
Reader numberInto(Number* target, std::uint64_t min, std::uint64_t max, const std::string& what) {
    // The lambda copies the limits, the wording and the pointer, because it runs long after this
    // call returns; the target has to live until the parse is over. The cast loses nothing only as
    // long as max fits into Number. On bad input the target keeps its old value.
    return [=](const std::string& text) {
        const auto value = qvtools::parseNumber(text, max);
        if (value && *value >= min) {
            *target = static_cast<Number>(*value);
            return std::string();
        }
        return what + " must be a number " + std::to_string(min) + "-" + std::to_string(max) +
               " (decimal or 0x hex), not '" + text + "'";
    };
}

// The options every command takes, wherever they stand on the line.
void addCommonFlags(CLI::App* app, CommandLine* line) {
    // The main app and the commands bind these flags to the same two fields, so "qvctl --json
    // show" and "qvctl show --json" have the same effect.
    app->add_flag("--trace", line->trace, "show the library's wire trace on standard error");
    app->add_flag("--json", line->json, "print JSON on standard output, failures included");
}

// Holds the command tree together with the fields it fills. Many callbacks capture this or point
// into line, so a Parser has to stay where it was built until the parse is over.
struct Parser {
    CommandLine line;
    std::vector<std::string> helpTopic;
    CLI::App app{"qvctl: reach laboratory instruments over Ethernet or USB", "qvctl"};
    // Pairs the commands that can run with their kind; parseCommandLine searches it after the
    // parse. The groups reg and usb and the help command are not in it.
    std::vector<std::pair<CLI::App*, Command>> commands;

    // A command (or a group of them, for kind None) with the common flags.
    CLI::App* command(CLI::App* parent, const std::string& name, const std::string& description,
                      Command kind) {
        CLI::App* sub = parent->add_subcommand(name, description);
        sub->group("Commands");
        // A group is parsed along with its subcommand. Were it recorded, the search after the
        // parse would meet reg before reg read and stop at the wrong one.
        if (kind != Command::None) commands.emplace_back(sub, kind);
        addCommonFlags(sub, &line);
        return sub;
    }

    // A command that reaches one instrument: its ADDRESS and --timeout.
    CLI::App* instrumentCommand(CLI::App* parent, const std::string& name,
                                const std::string& description, Command kind) {
        CLI::App* sub = command(parent, name, description, kind);
        addRead(sub, "ADDRESS", "instrument address (see below)", "ADDRESS",
                [this](const std::string& text) {
                    // An empty why means the address was accepted; otherwise parseTarget's own
                    // wording becomes the error text.
                    std::string why;
                    const auto target = parseTarget(text, &why);
                    if (target) line.target = *target;
                    return why;
                })
            ->required();
        // Replaces the main footer, which CLI11 subcommands otherwise take over from their parent.
        sub->footer(kAddressHelp);
        addTimeout(sub,
                   "the longest to wait for the instrument, in milliseconds, 10-600000: for the "
                   "open and again for each request (default: the library's own limits)");
        return sub;
    }

    void addTimeout(CLI::App* sub, const std::string& description) {
        addRead(sub, "--timeout", description, "MS", [this](const std::string& text) {
            // Read into a local first because line.timeoutMs is optional. It stays unset when
            // --timeout is absent, which lets a command choose its own default, as runInventory
            // does with kScanTimeoutMs.
            int ms = 0;
            const std::string why = numberInto(&ms, 10, 600000, "the time limit")(text);
            if (why.empty()) line.timeoutMs = ms;
            return why;
        });
    }

    void addPage(CLI::App* sub) {
        addRead(sub, "--page", "register page 0-15 (default 0)", "P",
                numberInto(&line.page, 0, kLastPage, "page"));
    }

    void addRegister(CLI::App* sub) {
        addRead(sub, "REG", "register 0-2047", "REG", [this](const std::string& text) {
            const std::string why =
                numberInto(&line.firstRegister, 0, kLastRegister, "register")(text);
            // A single register is a range of one: REG 7 gives first 7 and last 7. After a bad REG
            // the copy does not matter, since addRead ends the parse.
            line.lastRegister = line.firstRegister;
            return why;
        })->required();
    }

    // REG and VALUE of a single register write (reg write, bootloader).
    void addRegisterAndValue(CLI::App* sub) {
        addRegister(sub);
        addRead(sub, "VALUE", "value 0-65535", "VALUE", numberInto(&line.value, 0, 0xFFFF, "value"))
            ->required();
    }

    void addSetting(CLI::App* group, const char* name, SettingChange::Kind kind,
                    const char* description) {
        addRead(group, name, description, "A.B.C.D", [this, kind](const std::string& text) {
            const auto value = qvtools::parseDotted(text);
            if (!value)
                return "needs a dotted IPv4 address such as 192.168.1.2, not '" + text + "'";
            // The text is kept beside the value so that a later refusal can quote what the user
            // typed. Entries are put into sending order by orderChanges.
            line.changes.push_back({kind, *value, text});
            return std::string();
        });
    }

    void addShow() {
        instrumentCommand(&app, "show",
                          "print the instrument's network settings and identity; values that "
                          "cannot be read are marked and make the exit code 1",
                          Command::Show);
    }

    void addSet() {
        CLI::App* set = instrumentCommand(&app, "set",
                                          "change network settings; every value is checked "
                                          "before anything is sent, and the address goes last",
                                          Command::Set);
        // CLI11 makes an option group a nameless subcommand of set. That is why the functions
        // walking the tree test for empty names, and why optionNames looks inside such groups.
        CLI::Option_group* settings = set->add_option_group("Settings", "Settings (at least one)");
        addSetting(settings, "--ip", SettingChange::Kind::Address, "new address");
        addSetting(settings, "--mask", SettingChange::Kind::Mask, "new netmask");
        addSetting(settings, "--gateway", SettingChange::Kind::Gateway, "new gateway");
        addSetting(settings, "--compat-ip", SettingChange::Kind::CompatibleAddress,
                   "new compatible-mode address");
        // At least one: checked after the parse, so that the message can say it plainly.
        set->add_flag("--force", line.force, "send a netmask that is not ones then zeros");
    }

    void addRegisterCommands() {
        CLI::App* reg = command(&app, "reg", "read or write registers", Command::None);
        // Exactly one subcommand is accepted. A bare "qvctl reg" is answered earlier by
        // unknownCommand, which lists the choices.
        reg->require_subcommand(1);
        CLI::App* read = instrumentCommand(reg, "read",
                                           "read one register, or each of REG..REG2, one line "
                                           "(or JSON object) per register",
                                           Command::RegRead);
        addRead(read, "REG", "register 0-2047, or a range REG..REG2", "REG[..REG2]",
                [this](const std::string& text) { return readRegisterRange(text); })
            ->required();
        addPage(read);
        CLI::App* write = instrumentCommand(reg, "write", "write one register", Command::RegWrite);
        addRegisterAndValue(write);
        addPage(write);
    }

    std::string readRegisterRange(const std::string& text) {
        // For "10..12" dots is 2, so the parts are "10" and "12". For a plain "7" dots is npos,
        // substr(0, npos) is the whole text, and last takes the value of first. "12..10" is
        // refused because the range falls.
        const std::size_t dots = text.find("..");
        const auto first = qvtools::parseNumber(text.substr(0, dots), kLastRegister);
        const auto last = dots == std::string::npos
                              ? first
                              : qvtools::parseNumber(text.substr(dots + 2), kLastRegister);
        if (!first || !last || *last < *first) {
            return "register must be a number 0-2047 or a range REG..REG2 in rising order "
                   "(decimal or 0x hex), not '" +
                   text + "'";
        }
        // Stored only once both ends have passed. The casts fit, since parseNumber was limited to
        // kLastRegister.
        line.firstRegister = static_cast<std::uint32_t>(*first);
        line.lastRegister = static_cast<std::uint32_t>(*last);
        return "";
    }

    void addBootLoader() {
        CLI::App* boot = instrumentCommand(&app, "bootloader", "pass one value to the boot loader",
                                           Command::BootLoader);
        addRegisterAndValue(boot);
        addPage(boot);
        addRead(boot, "--flag", "write flag 0 or 1 (default 1)", "F",
                numberInto(&line.bootFlag, 0, 1, "flag"));
    }

    void addUsb() {
        CLI::App* usb = command(&app, "usb", "USB instruments", Command::None);
        usb->require_subcommand(1);
        CLI::App* list =
            command(usb, "list", "list USB positions and instrument types", Command::UsbList);
        list->add_flag("--mac", line.usbMacs,
                       "also open each instrument in turn and show the MAC it reports; one held "
                       "by another program shows as in use");
    }

    void addDoctor() {
        instrumentCommand(&app, "doctor",
                          "check the way to an instrument step by step and say what to try next",
                          Command::Doctor);
    }

    void addScan() {
        CLI::App* scan = command(&app, "scan",
                                 "find instruments in an address range (at most a /16); without "
                                 "a range, list USB instruments",
                                 Command::Scan);
        // Not marked as required: without it scanRange and scanAddresses are left as they were,
        // which is the case of listing USB instruments.
        addRead(scan, "CIDR", "address range such as 192.168.1.0/24", "CIDR",
                [this](const std::string& text) {
                    std::string why;
                    if (auto addresses = parseCidr(text, &why)) {
                        line.scanRange = text;
                        // The range is expanded once, here, and moved instead of copied, since a
                        // /16 spans 65536 addresses.
                        line.scanAddresses = std::move(*addresses);
                    }
                    return why;
                });
        addTimeout(scan,
                   "time limit per address in milliseconds, 10-600000 (default 500): for its "
                   "connection attempts, and again for reading its identity");
    }

    void addApply() {
        CLI::App* apply = command(&app, "apply",
                                  "bring the instruments an inventory lists to the settings it "
                                  "declares: find them, print the plan, and with --yes apply it",
                                  Command::Apply);
        // Only the path is stored; the parse does not open the file, so an unreadable inventory is
        // not a usage error raised here.
        apply->add_option("INVENTORY", line.inventoryPath, "the inventory file, JSON or CSV")
            ->required();
        apply->add_flag("--yes", line.yes, "apply the plan (without it nothing is written)");
        addTimeout(apply,
                   "time limit per address for the port check, in milliseconds, 10-600000 "
                   "(default 500)");
        apply->footer(
            "Exit codes: 0 when every listed instrument is as declared, 1 otherwise (also for "
            "a plan not applied, and for an inventory refused), 2 for bad usage or an inventory "
            "that cannot be read. The inventory's form is in docs/provisioning.md.");
    }

    void addInventory() {
        CLI::App* inventory = command(&app, "inventory",
                                      "find instruments and write them as an inventory for "
                                      "qvctl apply on standard output",
                                      Command::Inventory);
        // Not required, because --usb alone is enough; parseCommandLine refuses the line when both
        // are absent.
        inventory
            ->add_option("NETWORKS", line.networks,
                         "address ranges such as 192.168.1.0/24 (at most a /16 each)")
            ->check([](const std::string& text) {
                std::string why;
                return parseCidr(text, &why) ? std::string() : why;
            });
        inventory->add_flag("--usb", line.usbToo, "the USB instruments too");
        inventory->add_flag("--compat", line.compatible,
                            "read the compatible-mode addresses too (this writes each "
                            "instrument's index register)");
        inventory->add_flag("--csv", line.csv, "write CSV instead of JSON");
        addTimeout(inventory,
                   "time limit per address for the port check, in milliseconds, 10-600000 "
                   "(default 500)");
    }

    void addServe() {
        CLI::App* serve = command(&app, "serve",
                                  "serve a Prometheus exporter and the live fleet page over HTTP "
                                  "(Linux)",
                                  Command::Serve);
        addServeOptions(serve, &line);
    }

    void addWatch() {
        CLI::App* watch = instrumentCommand(&app, "watch",
                                            "read a register again and again and print each "
                                            "change with a timestamp (UTC), until interrupted "
                                            "or --count reads",
                                            Command::Watch);
        addRegister(watch);
        addPage(watch);
        // The smallest interval is 10 ms, so a zero that would leave no pause between reads is
        // refused.
        addRead(watch, "--interval", "milliseconds between reads, 10-3600000 (default 1000)", "MS",
                numberInto(&line.intervalMs, 10, 3600000, "the interval"));
        addRead(watch, "--count", "stop after this many reads", "N",
                [this](const std::string& text) {
                    // Goes through a local so that line.count stays unset without --count, which
                    // means reading until interrupted. The limit is 2 to the power of 40, and a
                    // count of 0 is refused.
                    std::uint64_t count = 0;
                    const std::string why =
                        numberInto(&count, 1, std::uint64_t{1} << 40, "the count")(text);
                    if (why.empty()) line.count = count;
                    return why;
                });
    }

    void addHelp() {
        // Added directly instead of through command(), so it has no Command kind; parseCommandLine
        // has to answer it before it searches the recorded commands. The topic is a list of words,
        // so "help reg read" arrives as two.
        CLI::App* help = app.add_subcommand("help", "show the help of qvctl or of a command");
        help->group("Commands");
        help->add_option("COMMAND", helpTopic, "command, such as show or 'reg read'")
            ->type_name("COMMAND");
    }

    Parser() {
        // CLI11 subcommands copy the formatter, help flag, fallthrough and footer from their
        // parent when they are created. These settings therefore have to stand before the add
        // calls below; set later, they would reach the main app alone.
        app.formatter(std::make_shared<HelpFormatter>());
        app.set_help_flag("-h,--help", "show this help and exit");
        app.set_version_flag("--version", std::string("qvctl ") + QVCONNECTOR_VERSION_STRING,
                             "print the version and exit");
        app.require_subcommand(1);
        // Lets a command hand an option it does not know up to its parent, so the main app's
        // options are also accepted after the command.
        app.fallthrough();
        app.footer(kMainFooter);
        addCommonFlags(&app, &line);
        // The commands, in the order the help lists them.
        addShow();
        addSet();
        addRegisterCommands();
        addBootLoader();
        addUsb();
        addDoctor();
        addScan();
        addWatch();
        addApply();
        addInventory();
        addServe();
        addHelp();
    }

    // qvctl and the commands the parse got as far as, outermost first.
    std::vector<const CLI::App*> parsedCommands() const {
        std::vector<const CLI::App*> chain = {&app};
        // Goes down one level per round and stops when no named subcommand was parsed. For "qvctl
        // reg read 5" the chain is the app, reg, read. The empty filter asks CLI11 for all
        // subcommands, not only the parsed ones.
        for (bool deeper = true; deeper;) {
            deeper = false;
            for (const CLI::App* sub : chain.back()->get_subcommands({})) {
                if (sub->parsed() && !sub->get_name().empty()) {
                    chain.push_back(sub);
                    deeper = true;
                    break;
                }
            }
        }
        return chain;
    }

    // "qvctl reg read": the command the parse got as far as.
    std::string commandPath() const {
        std::string path = "qvctl";
        for (const CLI::App* command : parsedCommands()) {
            if (command != &app) path += " " + command->get_name();
        }
        return path;
    }

    // The first word of the line that the parse left over, said plainly: an option that the
    // command does not take (with the nearest it does take), or a word too many.
    std::string unexpected(int argc, const char* const* argv) const {
        // Passing true also collects what the subcommands left over. The loop below then walks
        // argv, so the word reported is the first one as the user typed the line.
        const std::vector<std::string> leftover = app.remaining(true);
        const auto isLeftover = [&](const std::string& word) {
            return std::find(leftover.begin(), leftover.end(), word) != leftover.end();
        };
        const std::string see = " (see " + commandPath() + " --help)";
        for (int i = 1; i < argc && argv[i]; ++i) {
            const std::string word = argv[i];
            // Cuts off an attached value, so "--cout=5" is reported and compared as "--cout". Both
            // forms are looked up among the leftovers.
            const std::string name = word.substr(0, word.find('='));
            // A lone "-" is no option name and falls through to the check for a surplus word.
            if (name.size() > 1 && name[0] == '-' && (isLeftover(word) || isLeftover(name))) {
                return "qvctl: unknown option '" + name + "'" +
                       qvtools::didYouMean(name, optionNames()) + see;
            }
            if (isLeftover(word)) return "qvctl: unexpected argument '" + word + "'" + see;
        }
        return "qvctl: unexpected arguments" + see;
    }

    // Every option name that the commands the parse got as far as take.
    std::vector<std::string> optionNames() const {
        std::vector<std::string> names;
        const auto addOptions = [&names](const CLI::App* command) {
            for (const CLI::Option* option : command->get_options()) {
                // CLI11 keeps names without their dashes; they are put back so that suggestions
                // compare like with like.
                for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
                for (const std::string& name : option->get_snames()) names.push_back("-" + name);
            }
        };
        for (const CLI::App* command : parsedCommands()) {
            addOptions(command);
            // Option groups are nameless commands of their own.
            for (const CLI::App* group : command->get_subcommands({})) {
                // Without this step the settings of set, such as --gateway, could not be suggested
                // for a misspelt option.
                if (group->get_name().empty()) addOptions(group);
            }
        }
        return names;
    }

    // Says what a line names that is no command, before the parse would give CLI11's words for
    // it: the first word that is not an option names a command, and so does the word after it
    // for commands that have commands of their own (reg, usb).
    std::optional<std::string> unknownCommand(int argc, const char* const* argv) const {
        const CLI::App* at = &app;
        std::string path;
        bool help = false;
        for (int i = 1; i < argc && argv[i]; ++i) {
            const std::string word = argv[i];
            if (word == "--") break;
            if (word == "-h" || word == "--help") help = true;
            // Options are skipped without looking for a value. This holds because the options
            // added to the main app, reg and usb are flags; one with a separate value would have
            // that value read as a command name.
            if (!word.empty() && word[0] == '-') continue;
            const std::vector<std::string> names = commandNames(at);
            if (names.empty()) return std::nullopt;  // a command's own arguments from here on
            const CLI::App* next = nullptr;
            for (const CLI::App* sub : at->get_subcommands({})) {
                if (sub->get_name() == word) next = sub;
            }
            if (next == nullptr) {
                // path ends in a space once a command was found, so it joins cleanly: "qvctl reg
                // raed" reports 'reg raed' and points to "qvctl reg --help", while an empty path
                // gives "qvctl --help".
                return "qvctl: unknown command '" + path + word + "'" +
                       qvtools::didYouMean(word, names, path) + " (see qvctl " + path + "--help)";
            }
            path += word + " ";
            at = next;
        }
        const std::vector<std::string> names = commandNames(at);
        // Only a group without its subcommand is answered here. A line with no command word, a
        // complete command, or a request for help is left to the CLI11 parse.
        if (at == &app || names.empty() || help) return std::nullopt;
        std::string choice;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Joins the names as prose: two become "read or write", and three would become "a, b
            // or c".
            choice += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
        }
        return "qvctl: " + path + "needs a command: " + choice + " (see qvctl " + path + "--help)";
    }

    static std::vector<std::string> commandNames(const CLI::App* parent) {
        std::vector<std::string> names;
        for (const CLI::App* sub : parent->get_subcommands({})) {
            if (!sub->get_name().empty()) names.push_back(sub->get_name());
        }
        return names;
    }

    // The help text of `qvctl help WORDS...`, or nullopt when the words name no command.
    std::optional<std::string> helpFor(const std::vector<std::string>& topic) {
        const CLI::App* target = &app;
        std::string prefix = "qvctl";
        for (const std::string& word : topic) {
            const CLI::App* next = nullptr;
            for (const CLI::App* sub : target->get_subcommands({})) {
                if (!sub->get_name().empty() && sub->get_name() == word) next = sub;
            }
            if (next == nullptr) return std::nullopt;
            // Adds the command being left, not the one entered, since help() adds the target's own
            // name. For "reg read" the prefix becomes "qvctl reg" while the target moves on to
            // read.
            if (target != &app) prefix += " " + target->get_name();
            target = next;
        }
        return target == &app ? app.help() : target->help(prefix);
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

// The changes in the order they are sent: the address last, after the settings that describe
// its network.
void orderChanges(std::vector<SettingChange>* changes) {
    std::stable_sort(changes->begin(), changes->end(),
                     [](const SettingChange& a, const SettingChange& b) {
                         // The sending order is the numeric order of SettingChange::Kind, so
                         // moving its enumerators changes what is sent first. Changes of equal
                         // kind keep their order.
                         return static_cast<int>(a.kind) < static_cast<int>(b.kind);
                     });
}

// Builds a result that ends the program's work at the message, with no command to run. A newline
// is added only where a non-empty message lacks one, since help texts may bring their own.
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
    // Without arguments the help counts as a usage error and goes to standard error, unlike an
    // explicit --help.
    if (argc < 2) return finish(mainHelp, true, kExitUsage);
    std::vector<std::string> args;
    // CLI11's parse takes a vector in reverse order and works from its back, so the words are
    // stored last to first, without the program name. A null entry becomes an empty word.
    for (int i = argc - 1; i > 0; --i) args.emplace_back(argv[i] ? argv[i] : "");
    // Has to come before the parse, which would report the same mistake in CLI11's words.
    if (auto unknown = parser.unknownCommand(argc, argv)) {
        return finish(*unknown, true, kExitUsage);
    }
    try {
        // The handlers below run from the specific to the general: the help, version and extras
        // exceptions all derive from ParseError, whose handler would otherwise take them as plain
        // errors.
        parser.app.parse(args);
    } catch (const CLI::CallForHelp&) {
        // After a parse, help() describes the command that was selected, so "qvctl reg read
        // --help" prints the help of reg read.
        return finish(parser.app.help(), false, kExitOk);
    } catch (const CLI::CallForAllHelp&) {
        return finish(parser.app.help("", CLI::AppFormatMode::All), false, kExitOk);
    } catch (const CLI::CallForVersion& version) {
        CommandLine line = finish(version.what(), false, kExitOk);
        // Tells the caller that the message is the version, which finish alone does not record.
        line.version = true;
        return line;
    } catch (const CLI::ExtrasError&) {
        return finish(parser.unexpected(argc, argv), true, kExitUsage);
    } catch (const CLI::ParseError& error) {
        return finish(
            std::string("qvctl: ") + error.what() + " (see " + parser.commandPath() + " --help)",
            true, kExitUsage);
    }
    if (parser.app.got_subcommand("help")) {
        // The text saved before the parse is used for a bare "qvctl help", because app.help()
        // would by now describe the help command itself.
        const auto text = parser.helpTopic.empty() ? std::optional<std::string>(mainHelp)
                                                   : parser.helpFor(parser.helpTopic);
        if (!text) {
            // Read as a command line, the topic gets the same message and suggestion.
            std::vector<const char*> words = {"qvctl"};
            for (const std::string& word : parser.helpTopic) words.push_back(word.c_str());
            if (auto unknown =
                    parser.unknownCommand(static_cast<int>(words.size()), words.data())) {
                return finish(*unknown, true, kExitUsage);
            }
            // Reached when the topic goes on past a complete command: for "help show now",
            // unknownCommand takes "now" as an argument of show and finds nothing wrong.
            std::string topic;
            for (const std::string& word : parser.helpTopic) topic += " " + word;
            return finish("qvctl: no command" + topic + " (see qvctl --help)", true, kExitUsage);
        }
        return finish(*text, false, kExitOk);
    }
    for (const auto& [sub, kind] : parser.commands) {
        if (!sub->parsed()) continue;
        // Moving is fine at this point: the callbacks that write into parser.line have finished,
        // and the parser is not used for another parse.
        CommandLine line = std::move(parser.line);
        line.command = kind;
        if (kind == Command::Inventory && line.networks.empty() && !line.usbToo) {
            return finish(
                "qvctl: inventory needs address ranges, --usb, or both (see qvctl "
                "inventory --help)",
                true, kExitUsage);
        }
        if (kind == Command::Set) {
            if (line.changes.empty()) {
                return finish(
                    "qvctl: set needs a setting to change: --ip, --mask, --gateway or --compat-ip "
                    "(see qvctl set --help)",
                    true, kExitUsage);
            }
            // Refused before orderChanges and before any command runs, so a bad mask stops the
            // whole line, including its other settings.
            if (auto refusal = netmaskRefusal(line)) return finish(*refusal, true, kExitUsage);
            orderChanges(&line.changes);
        }
        return line;
    }
    return finish("qvctl: a command is needed (see qvctl --help)", true, kExitUsage);
}

}  // namespace qvctl
