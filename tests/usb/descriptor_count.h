// The process's open descriptors once umockdev has let go of a closed device's.
#pragma once

#include <chrono>
#include <thread>

#include "support/descriptor_count.h"

namespace qvtest {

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
