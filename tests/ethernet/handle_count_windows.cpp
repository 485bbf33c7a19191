#include <windows.h>

#include <cstdint>

#include "handle_count.h"

namespace ethtest {
namespace {

// Handles are multiples of 4 from 4 on, and a process of these tests holds a few hundred at
// most; GetHandleInformation tells a handle from a free value.
int countByProbing() {
    constexpr std::uintptr_t kHighestHandle = 0x10000;
    int count = 0;
    for (std::uintptr_t value = 4; value < kHighestHandle; value += 4) {
        DWORD flags = 0;
        count += ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
    }
    return count;
}

}  // namespace

// GetProcessHandleCount, where the system keeps the count. Wine answers it with zero, which no
// running process can have, and there the handles are counted one by one instead.
int processHandleCount() {
    DWORD count = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count > 0) {
        return static_cast<int>(count);
    }
    return countByProbing();
}

}  // namespace ethtest
