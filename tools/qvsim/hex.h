// Hexadecimal helpers for log lines, for the text encoding of the command protocol and for
// numbers given on the command line or in a state file.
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

// A number written in decimal, or in hexadecimal after 0x, no larger than limit; no sign,
// spaces or trailing text.
std::optional<std::uint64_t> parseNumber(const std::string& text, std::uint64_t limit);

}  // namespace qvsim
