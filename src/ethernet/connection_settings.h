#pragma once

#include <cstdint>

namespace qv {

enum class ProtocolMode : std::int32_t {
    None = -1,    // no protocol chosen yet
    Frame = 0,    // frame protocol over HwLayerEth, TCP 6653
    Command = 1,  // command protocol over ZynqAPI, TCP 7
};

// What an Ethernet open hands to the HardwareLayer, which keeps a copy of the last one.
struct ConnectionSettings {
    static constexpr int kAddressCapacity = 256;  // at most 255 characters and the terminator

    char address[kAddressCapacity] = {};
    ProtocolMode protocolMode = ProtocolMode::None;
};

}  // namespace qv
