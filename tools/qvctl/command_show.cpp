// qvctl show ADDRESS [--json]: the instrument's network settings and identity. Every value that
// could be read is printed; the others are marked, their reasons go to standard error, and the
// exit code is 1.
#include <cstdio>

#include "commands.h"
#include "instrument_state.h"

namespace qvctl {

int runShow(const CommandLine& line, RunContext& context) {
    const InstrumentSession session(line.target, context);
    const std::vector<FieldValue> values = readFields(session, false);
    bool allRead = true;
    for (const FieldValue& value : values) allRead = allRead && value.value.has_value();

    if (line.json) {
        Json object = Json::object();
        Json errors = Json::array();
        for (const FieldValue& value : values) {
            object[fieldJsonName(value.field)] = fieldJson(value);
            if (!value.value) {
                errors.push_back({{"field", fieldJsonName(value.field)}, {"message", value.error}});
            }
        }
        object["errors"] = errors;
        printJson(object);
    } else {
        for (const FieldValue& value : values) {
            std::printf("%-18s %s\n", fieldLabel(value.field), formatField(value).c_str());
        }
        std::fflush(stdout);
    }
    for (const FieldValue& value : values) {
        if (!value.value) std::fprintf(stderr, "qvctl: %s\n", value.error.c_str());
    }
    return allRead ? kExitOk : kExitFailed;
}

}  // namespace qvctl
