// qvctl set ADDRESS [--ip A] [--mask M] [--gateway G] [--compat-ip A]
// Every value was checked when the command line was read. The address goes last, after the
// settings that describe its network.
#include <cstdio>

#include "commands.h"
#include "value_text.h"

namespace qvctl {

int runSet(const CommandLine& line, RunContext& context) {
    const InstrumentSession session(line.target, context);
    for (const SettingChange& change : line.changes) {
        const char* what = "";
        std::uint32_t value = change.value;
        QvBool (*apply)(ConnectorInstance*, std::uint32_t) = nullptr;
        switch (change.kind) {
            case SettingChange::Kind::Mask:
                what = "netmask";
                apply = qvconnector_maskChanger;
                break;
            case SettingChange::Kind::Gateway:
                what = "gateway";
                apply = qvconnector_gatewayChanger;
                break;
            case SettingChange::Kind::Address:
                what = "address";
                apply = qvconnector_ipChanger;
                break;
            case SettingChange::Kind::CompatibleAddress:
                what = "compatible-mode address";
                apply = qvconnector_compatibleModeIpChanger;
                value = toCompatibleForm(value);  // first octet in the low byte
                break;
        }
        session.check(std::string("changing the ") + what,
                      [&](ConnectorInstance* instance) { return apply(instance, value); });
        std::printf("%s set to %s\n", what, change.text.c_str());
        std::fflush(stdout);
    }
    return kExitOk;
}

}  // namespace qvctl
