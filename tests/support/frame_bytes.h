// The frame protocol's bytes as a test expects to see them on the wire, written out by hand
// rather than taken from the library, so that a fault in the library's own encoding shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvtest {

// A frame request and a frame reply are 256 bytes each.
constexpr std::size_t kFrameBytes = 256;

// The frame request for a register word (bit 15 set for a write) and its two data bytes.
inline std::vector<std::uint8_t> frameRequestBytes(std::uint16_t word, std::uint16_t data) {
    std::vector<std::uint8_t> request(kFrameBytes, 0);
    request[0] = 0xF0;
    request[4] = static_cast<std::uint8_t>(word);
    request[5] = static_cast<std::uint8_t>(word >> 8);
    request[6] = static_cast<std::uint8_t>(data);
    request[7] = static_cast<std::uint8_t>(data >> 8);
    return request;
}

// The whole frame an instrument answers with: kind 0xF0, the value's two bytes, zeros.
inline std::vector<std::uint8_t> frameReplyBytes(std::uint16_t value) {
    std::vector<std::uint8_t> reply(kFrameBytes, 0);
    reply[0] = 0xF0;
    reply[1] = static_cast<std::uint8_t>(value);
    reply[2] = static_cast<std::uint8_t>(value >> 8);
    return reply;
}

}  // namespace qvtest
