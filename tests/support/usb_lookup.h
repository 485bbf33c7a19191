// The USB lookup as an open makes it: in a listing of its own, made after the test has put its
// instruments in place.
#pragma once

#include <cstdint>

#include "usb/device_discovery.h"

namespace qvtest {

inline qv::LookupResult lookUp(std::uint16_t position, const char* pattern, char* path,
                               std::uint32_t* length) {
    qv::platform::UsbInterfaceSet interfaces;
    return qv::findDevicePath(interfaces, position, pattern, path, length);
}

}  // namespace qvtest
