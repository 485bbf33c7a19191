/*
 * Turns addresses, register-sized numbers and times into the text that qvctl prints. The functions
 * keep no state of their own and can be called in any order; the two dotted forms share one
 * formatter, with a byte swap in front for the compatible one.
 */
#include "value_text.h"

#include <cstdio>
#include <ctime>

namespace qvctl {

// Takes the octets from the high byte down: 0xC0A80114 prints as 192.168.1.20.
std::string formatDotted(std::uint32_t value) {
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

// Reverses the four bytes. Doing it twice gives the first value back, which is why
// formatCompatibleDotted() can use the same function to return to the normal form.
std::uint32_t toCompatibleForm(std::uint32_t dottedValue) {
    return (dottedValue >> 24) | ((dottedValue >> 8) & 0xFF00) | ((dottedValue << 8) & 0xFF0000) |
           (dottedValue << 24);
}

std::string formatCompatibleDotted(std::uint32_t compatibleValue) {
    return formatDotted(toCompatibleForm(compatibleValue));
}

// Bits above the low 48 are masked away. The text takes 17 characters and its terminator, which
// fits the buffer.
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

std::string utcTimestamp(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    // The remainder of whole milliseconds since the epoch, as time_t carries no fraction.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() %
        1000;
    // Starts empty so that the %s below has a terminated string even when gmtime gives null.
    char text[40] = "";
    // qvctl reads the time on one thread only, so the shared result of gmtime is safe here.
    if (const std::tm* utc = std::gmtime(&seconds)) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", utc);
    }
    char full[64];
    std::snprintf(full, sizeof full, "%s.%03d+00:00", text, static_cast<int>(ms < 0 ? 0 : ms));
    return full;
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
