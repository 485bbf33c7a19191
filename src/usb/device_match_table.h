// The instrument types: which device instance identifiers belong to which product.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

constexpr std::size_t kDeviceTypeCount = 28;

// Indexed by instrument type, as the host software stores it: entries keep their index forever,
// and new products are only ever added at the end. Entry 0 matches every readable identifier;
// entries 1 to 27 name one product each by its vendor and product id, as the device instance
// identifier spells them (compared without regard to case).
constexpr const char* kDeviceMatchTable[kDeviceTypeCount] = {
    "",                   //  0: any instrument
    "vid_04d8&pid_0a01",  //  1
    "vid_04d8&pid_0a02",  //  2
    "vid_04d8&pid_0a03",  //  3
    "vid_04d8&pid_0a04",  //  4
    "vid_04d8&pid_0a05",  //  5
    "vid_04d8&pid_0a06",  //  6
    "vid_04d8&pid_0a07",  //  7
    "vid_04d8&pid_0a08",  //  8
    "vid_04d8&pid_0a09",  //  9
    "vid_04d8&pid_0a0a",  // 10
    "vid_04d8&pid_0a0b",  // 11
    "vid_04d8&pid_0a0c",  // 12
    "vid_04d8&pid_0a0d",  // 13
    "vid_04d8&pid_0a0e",  // 14
    "vid_04d8&pid_0a0f",  // 15
    "vid_04d8&pid_0a10",  // 16
    "vid_04d8&pid_0a11",  // 17
    "vid_04d8&pid_0a12",  // 18
    "vid_04d8&pid_0a13",  // 19
    "vid_04d8&pid_0a14",  // 20
    "vid_04d8&pid_0a15",  // 21
    "vid_04d8&pid_0a16",  // 22
    "vid_04d8&pid_0a17",  // 23
    "vid_04d8&pid_0a18",  // 24
    "vid_04d8&pid_0a19",  // 25
    "vid_04d8&pid_0a1a",  // 26
    "vid_04d8&pid_0a1b",  // 27
};

// The pattern of an instrument type, or null for a type outside the table.
constexpr const char* matchPatternOf(std::int32_t deviceType) {
    return deviceType >= 0 && static_cast<std::size_t>(deviceType) < kDeviceTypeCount
               ? kDeviceMatchTable[deviceType]
               : nullptr;
}

}  // namespace qv
