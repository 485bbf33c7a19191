// Register accesses on page 0 by name, and the pause that follows each half of a setting change.
#pragma once

#include <cstdint>

#include "ethernet/hardware_layer.h"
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

// Board identifiers above 10000 carry their two decimal parts in the value's two bytes.
constexpr std::uint16_t decimalBoardId(std::uint16_t id) {
    return id > 10000 ? static_cast<std::uint16_t>((id >> 8) * 100 + (id & 0xFF)) : id;
}

}  // namespace qv
