/*
 * Reads numbers, dotted addresses and MAC addresses strictly: each parser takes the whole text or
 * gives nullopt, with no partial result.
 */
#include "text_numbers.h"

namespace qvtools {
namespace {

// Letters give 10 to 15, so the final test against base is what refuses them in a decimal number.
int digitValue(char c, unsigned base) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

}  // namespace

std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max) {
    unsigned base = 10;
    // A bare "0x" is too short for this branch, so it is read as decimal and refused at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = digitValue(c, base);
        // A digit above max is refused first, so that max - digit below cannot wrap. With max 255,
        // "256" stops at its last digit: 25 is more than (255 - 6) / 10 = 24.
        if (digit < 0 || static_cast<std::uint64_t>(digit) > max) return std::nullopt;
        // value * base + digit <= max, checked without overflowing.
        if (value > (max - static_cast<std::uint64_t>(digit)) / base) return std::nullopt;
        value = value * base + static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::optional<std::uint32_t> parseDotted(std::string_view text) {
    std::uint32_t value = 0;
    std::size_t at = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const std::size_t start = at;
        unsigned part = 0;
        // Takes up to four digits, one more than allowed, so that a long octet is seen and refused
        // below.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 4) {
            part = part * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        if (at == start || at - start > 3 || part > 255) return std::nullopt;
        value = (value << 8) | part;
    }
    if (at != text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parseMac(std::string_view text) {
    constexpr std::size_t kGroups = 6;
    // Exactly 17 characters, which keeps the indexes below inside the text; the last group has no
    // colon after it.
    if (text.size() != kGroups * 3 - 1) return std::nullopt;
    std::uint64_t mac = 0;
    for (std::size_t group = 0; group < kGroups; ++group) {
        const std::size_t at = group * 3;
        const int high = digitValue(text[at], 16);
        const int low = digitValue(text[at + 1], 16);
        if (high < 0 || low < 0 || (group + 1 < kGroups && text[at + 2] != ':')) {
            return std::nullopt;
        }
        mac = mac << 8 | static_cast<std::uint64_t>(high << 4 | low);
    }
    return mac;
}

}  // namespace qvtools
