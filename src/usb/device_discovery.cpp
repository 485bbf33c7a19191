#include "usb/device_discovery.h"

#include <cstring>

#include "usb/device_match_table.h"

namespace qv {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive substring test for ASCII letters; other bytes compare as they are.
bool containsIgnoringCase(const char* text, const char* pattern) {
    const std::size_t patternLength = std::strlen(pattern);
    // The terminator is tried as a start too, so an empty pattern matches even an empty text; the
    // return on it keeps start inside the string.
    for (const char* start = text;; ++start) {
        std::size_t i = 0;
        while (i < patternLength && start[i] != '\0' &&
               lowerAscii(start[i]) == lowerAscii(pattern[i])) {
            ++i;
        }
        if (i == patternLength) return true;
        if (*start == '\0') return false;
    }
}

}  // namespace

bool deviceInstanceMatches(platform::UsbInterfaceSet& interfaces, std::uint16_t position,
                           const char* pattern) {
    char identifier[kDeviceInstanceIdCapacity];
    if (!interfaces.deviceInstanceId(position, identifier, sizeof identifier)) return false;
    return containsIgnoringCase(identifier, pattern);
}

LookupResult findDevicePath(platform::UsbInterfaceSet& interfaces, std::uint16_t deviceInstance,
                            const char* pattern, char* path, std::uint32_t* length) {
    using Lookup = platform::UsbInterfaceSet::Lookup;
    if (length != nullptr) *length = 0;
    if (!interfaces.ok()) return LookupResult::NoInfo;

    const char* interfacePath = nullptr;
    switch (interfaces.interfacePath(deviceInstance, &interfacePath)) {
        case Lookup::NoInterface:
            return LookupResult::NoInstance;
        case Lookup::NoDetail:
            return LookupResult::NoInfo;
        case Lookup::Found:
            break;
    }
    // The path first: the identifier is read behind it, and the path stays valid only until the
    // next call on the set.
    const std::size_t pathLength = std::strlen(interfacePath);
    // Strictly less, to leave room for the terminator: 259 characters fit, 260 do not.
    const bool fits = pathLength < kDevicePathCapacity;
    char copy[kDevicePathCapacity];
    if (fits) std::memcpy(copy, interfacePath, pathLength + 1);
    if (pattern != nullptr && !deviceInstanceMatches(interfaces, deviceInstance, pattern)) {
        return LookupResult::NoMatch;
    }
    // Set before the fit test, so a 300-character path gives length 300 both with Failed and, when
    // no buffer was passed, with Ok.
    if (length != nullptr) *length = static_cast<std::uint32_t>(pathLength);
    if (path != nullptr) {
        if (!fits) return LookupResult::Failed;
        std::memcpy(path, copy, pathLength + 1);
    }
    return LookupResult::Ok;
}

bool enumerateDevices(std::int32_t* slots) {
    platform::UsbInterfaceSet interfaces;
    if (!interfaces.ok()) return false;
    for (std::size_t position = 0; position < kEnumerationSlots; ++position) {
        const auto at = static_cast<std::uint16_t>(position);
        const char* interfacePath = nullptr;
        char identifier[kDeviceInstanceIdCapacity];
        // Stays 0 if either read below fails; the loop still goes on, so slots keep in step with
        // positions.
        std::int32_t type = 0;
        if (interfaces.interfacePath(at, &interfacePath) ==
                platform::UsbInterfaceSet::Lookup::Found &&
            interfaces.deviceInstanceId(at, identifier, sizeof identifier)) {
            // Every entry is tried, so the most specific (highest) match wins over entry 0.
            for (std::size_t entry = 0; entry < kDeviceTypeCount; ++entry) {
                // An identifier containing VID_04D8&PID_0A03 matches entry 0 and then entry 3,
                // leaving type 3.
                if (containsIgnoringCase(identifier, kDeviceMatchTable[entry])) {
                    type = static_cast<std::int32_t>(entry);
                }
            }
        }
        slots[position] = type;
    }
    return true;
}

}  // namespace qv
