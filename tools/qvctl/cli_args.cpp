/*
 * Sorts the command line's words into positional words, valued options and flags, and converts
 * numbers and addresses between text and values. Bad words and numbers are thrown as UsageError,
 * while parseDotted returns nullopt and leaves the message to its caller. The address functions
 * meet in one form, first octet high; toCompatibleForm changes to the reversed form and back.
 */
#include "cli_args.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qvctl {

CliArgs::CliArgs(const std::vector<std::string>& words,
                 const std::vector<std::string>& valueOptions,
                 const std::vector<std::string>& flags) {
    auto contains = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Words shorter than three characters, such as "--" or "-x", and words with a single dash
        // are positional.
        if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
            positional_.push_back(word);
            continue;
        }
        const std::string name = word.substr(2);
        if (contains(flags, name)) {
            flags_.push_back(name);
        } else if (contains(valueOptions, name)) {
            if (i + 1 >= words.size()) throw UsageError{"option " + word + " needs a value"};
            // The next word is taken as the value even if it starts with "--", and a repeated
            // option keeps its last value.
            options_[name] = words[++i];
        } else {
            throw UsageError{"unknown option " + word};
        }
    }
}

std::optional<std::string> CliArgs::option(const std::string& name) const {
    const auto found = options_.find(name);
    if (found == options_.end()) return std::nullopt;
    return found->second;
}

bool CliArgs::flag(const std::string& name) const {
    return std::find(flags_.begin(), flags_.end(), name) != flags_.end();
}

void CliArgs::expectPositional(std::size_t count, const std::string& usage) const {
    if (positional_.size() != count) throw UsageError{"usage: qvctl " + usage};
}

std::uint32_t parseNumber(const std::string& text, std::uint32_t max, const std::string& what) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    // Ten digits at most, leading zeros included, keep the value far inside 64 bits, so strtoull
    // cannot overflow and the comparison with max sees the true number.
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of(allowed) != std::string::npos) {
        throw UsageError{what + " must be a number (decimal or 0x hex), not '" + text + "'"};
    }
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (value > max) {
        throw UsageError{what + " " + text + " is out of range (at most " + std::to_string(max) +
                         ")"};
    }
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
        // The loop stops after three digits; a fourth then fails as a missing dot, or as leftover
        // text after the last octet.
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
    // Reverses the four bytes: 0xC0A80114 gives 0xC0, 0xA800, 0x10000 and 0x14000000, together
    // 0x1401A8C0.
    return (dottedValue >> 24) | ((dottedValue >> 8) & 0xFF00) | ((dottedValue << 8) & 0xFF0000) |
           (dottedValue << 24);
}

std::string formatCompatibleDotted(std::uint32_t compatibleValue) {
    // Reversing the bytes twice restores the value, so the same function serves for the way back.
    return formatDotted(toCompatibleForm(compatibleValue));
}

std::string formatMac(std::uint64_t mac) {
    // The text takes 17 characters and the closing zero. Bits above the 48th are masked off.
    char text[24];
    std::snprintf(
        text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x",
        static_cast<unsigned>((mac >> 40) & 0xFF), static_cast<unsigned>((mac >> 32) & 0xFF),
        static_cast<unsigned>((mac >> 24) & 0xFF), static_cast<unsigned>((mac >> 16) & 0xFF),
        static_cast<unsigned>((mac >> 8) & 0xFF), static_cast<unsigned>(mac & 0xFF));
    return text;
}

std::string formatHex16(std::uint16_t value) {
    // "0x", four digits and the closing zero need 7 bytes; 0x2A is written as "0x002a".
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

}  // namespace qvctl
