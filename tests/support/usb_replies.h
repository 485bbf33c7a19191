// Replies a USB instrument gives, as the scenarios script them on either OS's stand-in.
#pragma once

#include <cstdint>
#include <vector>

namespace qvtest {

// The reply to the ip reader that stands for `value` (low byte first, then two zero bytes).
inline std::vector<std::uint8_t> ipReply(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24),
            0,
            0};
}

}  // namespace qvtest
