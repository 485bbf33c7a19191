// qvctl set ADDRESS [--ip A] [--mask M] [--gateway G] [--compat-ip A] [--force] [--json]
// Every value was checked when the command line was read. The address goes last, after the
// settings that describe its network.
#include <cstdio>

#include "commands.h"
#include "json_output.h"
#include "output.h"
#include "value_text.h"

namespace qvctl {

int runSet(const CommandLine& line, RunContext& context) {
    InstrumentSession session(line.target, context);
    Json changed = Json::object();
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
        const auto failure =
            session.attempt(std::string("changing the ") + what,
                            [apply, value](ConnectorInstance* instance, NoOutput&) {
                                return apply(instance, value);
                            });
        if (failure && line.json && !changed.empty()) {
            // A partial failure: what was changed before it, and the setting that failed.
            Json object = failureJson(*failure);
            object["changed"] = changed;
            object["errors"] = Json::array({fieldFailureJson(what, *failure)});
            std::fprintf(stderr, "qvctl: %s\n", failure->message.c_str());
            printJson(object);
            return kExitFailed;
        }
        if (failure) throw OperationError{*failure};
        changed[what] = change.text;
        if (!line.json) {
            std::fprintf(out(), "%s set to %s\n", what, change.text.c_str());
            std::fflush(out());
        }
    }
    if (line.json) printJson({{"address", line.target.text}, {"changed", changed}});
    return kExitOk;
}

}  // namespace qvctl
