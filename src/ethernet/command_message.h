// Request messages of the command protocol, in its binary and its text encoding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

constexpr std::uint8_t kCommandWrite = 0x02;
constexpr std::uint8_t kCommandRead = 0x03;
constexpr std::uint8_t kReplyMarker = 0xBA;

// Longest message: a text write of ten characters.
constexpr std::size_t kCommandMessageCapacity = 10;

// Writes the four lower-case hex digits of a 16-bit number, low byte first, each byte high
// nibble first: 0x8004 becomes "0480".
void writeTextForm(std::uint16_t number, char* out);

// Build a message into out (kCommandMessageCapacity bytes) and return its length.
std::size_t buildWriteMessage(bool textEncoding, std::uint16_t word, std::uint16_t value,
                              unsigned char* out);
std::size_t buildReadMessage(bool textEncoding, std::uint16_t word, unsigned char* out);

}  // namespace qv
