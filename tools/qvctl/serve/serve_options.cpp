#include "serve_options.h"

#include "serve_config.h"

namespace qvctl {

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
                    if (text == "usb") {
                        line->serveAllowUsb = true;
                        continue;
                    }
                    std::string why;
                    const auto network = parseNetwork(text, &why);
                    if (!network) throw CLI::ValidationError("--allow", why);
                    line->serveAllow.push_back(*network);
                }
            },
            "address or CIDR that /probe may reach; 'usb' allows usb:N; repeatable")
        ->type_name("CIDR");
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
    serve->footer(
        "Serves /probe?target=T[&module=M] and /metrics in the Prometheus text format, and the "
        "live fleet page at /. Without --config, probes read the identity and network settings "
        "alone. A probe sends no write to an instrument, except in a module with "
        "\"compatible_mode_address\": true, whose reading of that address writes the "
        "instrument's index register (register 10) to select each octet. Linux only.");
}

}  // namespace qvctl
