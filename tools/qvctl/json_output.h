// Every JSON that qvctl prints goes through nlohmann/json; members keep the order they are set in.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>

namespace qvctl {

using Json = nlohmann::ordered_json;

// One JSON value on one line of standard output.
inline void printJson(const Json& value) {
    std::printf("%s\n", value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

}  // namespace qvctl
