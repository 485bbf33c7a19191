#include "value_text.h"

#include <cstdio>
#include <cstdlib>

namespace qvctl {

std::optional<std::uint32_t> parseNumber(const std::string& text, std::uint32_t max) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of(allowed) != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (value > max) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> parseDotted(const std::string& text) {
    std::uint32_t value = 0;
    std::size_t position = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (position >= text.size() || text[position] != '.') return std::nullopt;
            ++position;
        }
        std::size_t digits = 0;
        unsigned part = 0;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9' &&
               digits < 3) {
            part = part * 10 + static_cast<unsigned>(text[position] - '0');
            ++position;
            ++digits;
        }
        if (digits == 0 || part > 255) return std::nullopt;
        value = (value << 8) | part;
    }
    if (position != text.size()) return std::nullopt;
    return value;
}

std::string formatDotted(std::uint32_t value) {
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

std::uint32_t toCompatibleForm(std::uint32_t dottedValue) {
    return (dottedValue >> 24) | ((dottedValue >> 8) & 0xFF00) | ((dottedValue << 8) & 0xFF0000) |
           (dottedValue << 24);
}

std::string formatCompatibleDotted(std::uint32_t compatibleValue) {
    return formatDotted(toCompatibleForm(compatibleValue));
}

std::string formatMac(std::uint64_t mac) {
    char text[24];
    std::snprintf(
        text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x",
        static_cast<unsigned>((mac >> 40) & 0xFF), static_cast<unsigned>((mac >> 32) & 0xFF),
        static_cast<unsigned>((mac >> 24) & 0xFF), static_cast<unsigned>((mac >> 16) & 0xFF),
        static_cast<unsigned>((mac >> 8) & 0xFF), static_cast<unsigned>(mac & 0xFF));
    return text;
}

std::string formatHex16(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

std::string formatDuration(double ms) {
    char text[32];
    if (ms < 10) {
        std::snprintf(text, sizeof text, "%.1f ms", ms);
    } else if (ms < 1000) {
        std::snprintf(text, sizeof text, "%.0f ms", ms);
    } else {
        std::snprintf(text, sizeof text, "%.1f s", ms / 1000);
    }
    return text;
}

}  // namespace qvctl
