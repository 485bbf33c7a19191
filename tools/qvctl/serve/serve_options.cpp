/*
 * Declares the command line of the serve subcommand on a CLI11 object and binds each option to a
 * field of the caller's structures. Nothing is parsed while these functions run: CLI11 keeps the
 * pointers and callbacks and uses them later, when it parses the arguments, so the CommandLine
 * must still be alive then. Plain values go straight into their fields, some after a range check,
 * while log settings, listen address and allowed networks pass through callbacks that store the
 * parsed meaning or throw a CLI11 validation error.
 */
#include "serve_options.h"

#include "serve_config.h"

namespace qvctl {
namespace {

// The front's options, named as Prometheus exporters name theirs.
void addFrontOptions(CLI::App* serve, ServeFrontSettings* front) {
    serve
        ->add_option("--web.config.file", front->webConfigFile,
                     "YAML web config: TLS certificate and key, basic_auth_users with bcrypt "
                     "hashes (see docs/monitoring.md); re-read on reload")
        ->type_name("FILE");
    serve->add_flag("--web.enable-lifecycle", front->enableLifecycle,
                    "let POST /-/reload reload the config, as SIGHUP does");
    // The default named in a help text is only text: when an option is absent, its field keeps the
    // value it held before parsing. A changed default therefore has to be changed in the settings
    // structure and in the wording here.
    serve
        ->add_option("--web.max-connections", front->maxConnections,
                     "connections served at once, 1-100000 (default 1024)")
        ->type_name("N")
        ->check(CLI::Range(1u, 100000u));
    // Zero is within this range because it stands for no separate limit, whereas the total above
    // starts at 1.
    serve
        ->add_option("--web.max-connections-per-address", front->maxConnectionsPerAddress,
                     "connections from one client address, 0 for no limit but the total "
                     "(default 0: a Prometheus scrapes many targets at once)")
        ->type_name("N")
        ->check(CLI::Range(0u, 100000u));
    // The bounds are floating point, so a fraction such as 2.5 passes the check.
    serve
        ->add_option("--web.request-timeout", front->requestTimeoutSeconds,
                     "seconds a client has to send a whole request, 1-300 (default 10)")
        ->type_name("S")
        ->check(CLI::Range(1.0, 300.0));
    // Integer bounds, unlike the request timeout's: 2.5 is refused here.
    serve
        ->add_option("--web.idle-timeout", front->idleTimeoutSeconds,
                     "seconds a connection may stay silent, 1-3600 (default 15)")
        ->type_name("S")
        ->check(CLI::Range(1u, 3600u));
    serve
        ->add_option("--web.allowed-host", front->allowedHosts,
                     "a host name that a loopback listener also answers to (a reverse proxy's "
                     "or an SSH tunnel's); repeatable")
        ->type_name("NAME");
    // The lambda captures the pointer by value because it runs after this function has returned;
    // capturing by reference would leave it with a dead parameter.
    serve
        ->add_option_function<std::string>(
            "--log.level",
            [front](const std::string& text) {
                const auto level = parseLogLevel(text);
                // Throwing CLI11's own error type makes a bad word fail the parse like any other
                // invalid option, and leaves logLevel untouched.
                if (!level) throw CLI::ValidationError("--log.level", "debug, info, warn or error");
                front->logLevel = *level;
            },
            "debug (a line per probe), info (a line per failed probe; default), warn or error")
        ->type_name("LEVEL");
    serve
        ->add_option_function<std::string>(
            "--log.format",
            [front](const std::string& text) {
                const auto format = parseLogFormat(text);
                if (!format) throw CLI::ValidationError("--log.format", "logfmt or json");
                front->logFormat = *format;
            },
            "logfmt (default) or json, on standard error")
        ->type_name("FORMAT");
    // Takes a path of its own and does not act as a switch on --config. Only the path is stored
    // here.
    serve
        ->add_option("--check-config", front->checkConfig,
                     "check this config file (and --web.config.file) and end: 0 when it can be "
                     "used, 2 with the reason otherwise")
        ->type_name("FILE");
}

}  // namespace

void addServeOptions(CLI::App* serve, CommandLine* line) {
    serve
        ->add_option("--config", line->serveConfig,
                     "JSON config file: modules, fleet, allowed targets, limits (see "
                     "docs/monitoring.md)")
        ->type_name("FILE");
    // Each value is read once, as CLI11 takes it, into what it means.
    serve
        ->add_option_function<std::string>(
            "--listen",
            [line](const std::string& text) {
                std::string why;
                const auto address = parseListen(text, &why);
                // The parser's reason becomes the message, so the user learns what is wrong with
                // the address and not just that it was refused.
                if (!address) throw CLI::ValidationError("--listen", why);
                line->serveListen = *address;
            },
            "ADDRESS:PORT to serve HTTP on (default 127.0.0.1:9815, loopback only)")
        ->type_name("ADDRESS");
    serve
        ->add_option_function<std::vector<std::string>>(
            "--allow",
            [line](const std::vector<std::string>& texts) {
                for (const std::string& text : texts) {
                    // The word is tested before parseNetwork because it is a keyword and not a
                    // network; it sets a flag and adds nothing to serveAllow.
                    if (text == "usb") {
                        line->serveAllowUsb = true;
                        continue;
                    }
                    std::string why;
                    const auto network = parseNetwork(text, &why);
                    // The first bad entry ends the loop. Entries before it are already stored, but
                    // the exception fails the whole parse.
                    if (!network) throw CLI::ValidationError("--allow", why);
                    line->serveAllow.push_back(*network);
                }
            },
            "address or CIDR that /probe may reach; 'usb' allows usb:N; repeatable")
        ->type_name("CIDR");
    // The texts are kept as typed; unlike --listen and --allow, this option does not interpret
    // them while parsing.
    serve
        ->add_option("--target", line->serveTargets,
                     "an instrument of the fleet the page polls (address, host name or usb:N); "
                     "repeatable")
        ->type_name("T");
    serve
        ->add_option("--interval", line->serveIntervalSeconds,
                     "seconds between the page's polls of the fleet, 1-3600 (default 15)")
        ->type_name("S")
        ->check(CLI::Range(1.0, 3600.0));
    // serveFront is part of the CommandLine, so the pointers bound to it live exactly as long as
    // those bound above.
    addFrontOptions(serve, &line->serveFront);
    serve->footer(
        "Serves /probe?target=T[&module=M] and /metrics in the Prometheus text format, and the "
        "live fleet page at /, with /-/healthy, /-/ready and /-/reload. SIGHUP reloads the config "
        "files, keeping the old ones when the new cannot be used. Without --config, probes read "
        "the identity and network settings alone. A probe sends no write to an instrument, except "
        "in a module with \"compatible_mode_address\": true, whose reading of that address writes "
        "the instrument's index register (register 10) to select each octet. Linux only.");
}

}  // namespace qvctl
