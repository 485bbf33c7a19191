// The process's open descriptors, for tests that a close leaves none of the device's behind.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace qvtest {

inline int descriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

// The emulator closes its own sockets to a device's ioctl handler a moment after the device file
// is closed, so the count is read once it has held still for 100 ms (within 3 s).
inline int settledDescriptorCount() {
    int count = descriptorCount();
    int steady = 0;
    for (int i = 0; i < 150 && steady < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = descriptorCount();
        steady = now == count ? steady + 1 : 0;
        count = now;
    }
    return count;
}

}  // namespace qvtest
