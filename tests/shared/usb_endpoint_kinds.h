// The IN endpoints the USB suites run their cases on, as a parameter of the tests: bulk, and
// interrupt endpoints the host polls every 4 and 10 ms (one report a polling tick).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace qvtest {

struct EndpointKind {
    const char* name;
    std::uint8_t pollMs;  // 0: bulk
};

inline const EndpointKind kEndpointKinds[] = {
    {"Bulk", 0}, {"Interrupt4ms", 4}, {"Interrupt10ms", 10}};

inline void PrintTo(const EndpointKind& endpoint, std::ostream* out) { *out << endpoint.name; }

inline std::string endpointName(const testing::TestParamInfo<EndpointKind>& info) {
    return info.param.name;
}

}  // namespace qvtest
