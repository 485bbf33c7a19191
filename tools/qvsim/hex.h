// Hexadecimal helpers for log lines and for the text encoding of the command protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qvsim {

// Lower-case hex of the bytes, two digits each, no separators.
std::string hexBytes(const std::uint8_t* data, std::size_t length);

// "0x" followed by four lower-case hex digits.
std::string hexWord(std::uint16_t value);

// Value of one hex digit of either case, or -1.
int hexDigitValue(char c);

// Decodes the four-character text form of a 16-bit number: the low byte's two digits first,
// then the high byte's, each high nibble first ("0480" is 0x8004). Either case is accepted.
std::optional<std::uint16_t> decodeTextWord(const char* fourChars);

}  // namespace qvsim
