// How both transports turn the board identifier the instrument gives into the one reported.
#pragma once

#include <cstdint>

namespace qv {

// Board identifiers above 10000 carry their two decimal parts in the value's two bytes.
constexpr std::uint16_t decimalBoardId(std::uint16_t id) {
    return id > 10000 ? static_cast<std::uint16_t>((id >> 8) * 100 + (id & 0xFF)) : id;
}

}  // namespace qv
