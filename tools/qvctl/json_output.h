// Every JSON that qvctl prints goes through nlohmann/json; members keep the order they are set in.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "instrument_session.h"
#include "output.h"

namespace qvctl {

using Json = nlohmann::ordered_json;

// One JSON value on one line of standard output.
inline void printJson(const Json& value) {
    std::fprintf(out(), "%s\n", value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(out());
}

// A failure as every command prints it with --json: what failed where, the reason alone (in the
// words of docs/trace.md) and the reason's kind. A partial failure (some values got, others not)
// is the first failure's object with the values got beside it and "errors": the same object for
// each value not got, with its "field".
inline Json failureJson(const Failure& failure) {
    return Json{
        {"error", failure.message}, {"reason", failure.reason.text}, {"kind", failure.reason.kind}};
}

// One value of a partial failure that was not got.
inline Json fieldFailureJson(const std::string& field, const Failure& failure) {
    Json object = failureJson(failure);
    object["field"] = field;
    return object;
}

}  // namespace qvctl
