// qvctl show ADDRESS [--json]: the instrument's network settings and identity. Every value that
// could be read is printed; the others are marked, their reasons go to standard error, and the
// exit code is 1. After a time-out the remaining values are not tried.
#include <cstdio>

#include "commands.h"
#include "instrument_state.h"
#include "json_output.h"
#include "output.h"

namespace qvctl {
namespace {

// Every value, and "errors": [] when all were read; the first failure alone when none was; a
// partial failure (the first failure, the values, and one object per value not read) otherwise.
Json showJson(const std::vector<FieldValue>& values) {
    const FieldValue* firstFailed = nullptr;
    bool anyRead = false;
    for (const FieldValue& value : values) {
        if (value.failure && firstFailed == nullptr) firstFailed = &value;
        anyRead = anyRead || value.value.has_value();
    }
    if (firstFailed != nullptr && !anyRead) return failureJson(*firstFailed->failure);
    Json object = firstFailed != nullptr ? failureJson(*firstFailed->failure) : Json::object();
    Json errors = Json::array();
    for (const FieldValue& value : values) {
        object[fieldJsonName(value.field)] = fieldJson(value);
        if (value.failure) errors.push_back(fieldFailureJson(value));
    }
    object["errors"] = errors;
    return object;
}

}  // namespace

int runShow(const CommandLine& line, RunContext& context) {
    InstrumentSession session(line.target, context);
    const std::vector<FieldValue> values = readFields(session, false);
    bool allRead = true;
    for (const FieldValue& value : values) allRead = allRead && value.value.has_value();

    if (line.json) {
        printJson(showJson(values));
    } else {
        for (const FieldValue& value : values) {
            std::fprintf(out(), "%-18s %s\n", fieldLabel(value.field), formatField(value).c_str());
        }
        std::fflush(out());
    }
    for (const FieldValue& value : values) {
        if (value.failure && !value.skipped) {
            std::fprintf(stderr, "qvctl: %s\n", value.failure->message.c_str());
        }
    }
    const std::string skipped = skippedSummary(values);
    if (!skipped.empty()) std::fprintf(stderr, "qvctl: %s\n", skipped.c_str());
    return allRead ? kExitOk : kExitFailed;
}

}  // namespace qvctl
