// Finding the instruments attached by USB: which instrument type sits at each position of the
// driver's interface list, and the interface path of the instrument at a position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/usb_driver.h"

namespace qv {

// Room for an interface path with its terminator; a longer path is not used.
constexpr std::size_t kDevicePathCapacity = 260;

// Room for a device instance identifier with its terminator (the identifier itself is read
// with a capacity of 255 bytes).
constexpr std::size_t kDeviceInstanceIdCapacity = 256;

// Positions reported by enumerateDevices.
constexpr std::size_t kEnumerationSlots = 32;

enum class LookupResult : int {
    Failed = 0,      // found and matching, but the path does not fit the caller's buffer
    Ok = 1,          // found and matching; the path was copied if a buffer was given
    NoInfo = 2,      // the interface list or the interface's path could not be read
    NoInstance = 3,  // no interface at that position
    NoMatch = 4,     // the identifier cannot be read or does not contain the pattern
};

// Whether the device instance identifier of the interface at `position` contains `pattern`,
// letters compared without regard to case. The empty pattern matches every readable identifier;
// an unreadable one matches nothing.
bool deviceInstanceMatches(platform::UsbInterfaceSet& interfaces, std::uint16_t position,
                           const char* pattern);

// Looks up the interface at `deviceInstance` in a listing the caller holds (and may go on
// using, to open the pipes). `pattern` (or null for no test), `path` (a buffer of
// kDevicePathCapacity characters, or null) and `length` (receives the path's length without the
// terminator, or null) are all optional.
LookupResult findDevicePath(platform::UsbInterfaceSet& interfaces, std::uint16_t deviceInstance,
                            const char* pattern, char* path, std::uint32_t* length);

// Fills slots[0..31] with the instrument type at each position: the highest table index whose
// pattern matches, 0 when nothing but the empty pattern matches or nothing is there. Each
// position's identifier is read once, for all the table's entries. False, with no slot written,
// when the interfaces cannot be listed.
bool enumerateDevices(std::int32_t* slots);

}  // namespace qv
