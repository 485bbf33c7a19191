// qvctl set ADDRESS [--ip A] [--mask M] [--gateway G] [--compat-ip A]
// Every value is checked before anything is sent. The address goes last, after the settings
// that describe its network.
#include <cstdio>
#include <functional>

#include "cli_args.h"
#include "commands.h"
#include "instrument_session.h"

namespace qvctl {
namespace {

struct Change {
    const char* option;
    const char* what;
    std::function<QvBool(ConnectorInstance*, std::uint32_t)> apply;
    bool compatibleForm;  // first octet in the low byte
};

}  // namespace

int runSet(const Words& words) {
    const std::vector<Change> changes = {
        {"mask", "netmask", qvconnector_maskChanger, false},
        {"gateway", "gateway", qvconnector_gatewayChanger, false},
        {"ip", "address", qvconnector_ipChanger, false},
        {"compat-ip", "compatible-mode address", qvconnector_compatibleModeIpChanger, true},
    };
    const CliArgs args(words, {"ip", "mask", "gateway", "compat-ip"}, {});
    args.expectPositional(1, "set ADDRESS [--ip A] [--mask M] [--gateway G] [--compat-ip A]");

    std::vector<std::pair<const Change*, std::uint32_t>> planned;
    for (const Change& change : changes) {
        const auto text = args.option(change.option);
        if (!text) continue;
        const auto value = parseDotted(*text);
        if (!value) {
            throw UsageError{std::string("--") + change.option + " needs a dotted IPv4 address " +
                             "such as 192.168.1.2, not '" + *text + "'"};
        }
        planned.emplace_back(&change, change.compatibleForm ? toCompatibleForm(*value) : *value);
    }
    if (planned.empty())
        throw UsageError{"set needs at least one of --ip --mask --gateway --compat-ip"};

    const InstrumentSession session(args.positional()[0]);
    for (const auto& [change, value] : planned) {
        session.check(change->apply(session.get(), value) != 0,
                      std::string("changing the ") + change->what);
        std::printf("%s set to %s\n", change->what, args.option(change->option)->c_str());
    }
    return 0;
}

}  // namespace qvctl
