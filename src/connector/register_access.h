// Register accesses on page 0 by name, and the pause that follows each half of a setting change.
#pragma once

#include <cstdint>

#include "ethernet/hardware_layer.h"
#include "instrument/board_id.h"
#include "instrument/register_map.h"

namespace qv {

// The instrument needs time to take each half of a changed setting.
constexpr int kChangePauseMs = 100;

inline bool readRegister(HardwareLayer& link, DeviceRegister reg, std::uint16_t* value) {
    return link.accessRegister(0, 0, registerNumber(reg), value);
}

inline bool writeRegister(HardwareLayer& link, DeviceRegister reg, std::uint16_t value) {
    return link.accessRegister(1, 0, registerNumber(reg), &value);
}

}  // namespace qv
