/*
 * Turns bytes and 16-bit words into hex text, and four hex characters back into a 16-bit number.
 */
#include "hex.h"

#include <cstdio>

namespace qvsim {

std::string hexBytes(const std::uint8_t* data, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xF]);
    }
    return out;
}

std::string hexWord(std::uint16_t value) {
    // Room for "0x", four digits and the terminator, seven characters in all.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "34a1" gives low byte 0x34 and high byte 0xa1, so 0xa134. Reading stops at the first character
// that is no hex digit, a terminator included.
std::optional<std::uint16_t> decodeTextWord(const char* fourChars) {
    int nibbles[4];
    for (int i = 0; i < 4; ++i) {
        nibbles[i] = hexDigitValue(fourChars[i]);
        if (nibbles[i] < 0) return std::nullopt;
    }
    const int low = nibbles[0] << 4 | nibbles[1];
    const int high = nibbles[2] << 4 | nibbles[3];
    return static_cast<std::uint16_t>(high << 8 | low);
}

}  // namespace qvsim
