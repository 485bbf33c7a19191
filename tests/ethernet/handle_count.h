// The number of kernel handles the process holds: descriptors in /proc/self/fd on Linux, the
// process's handle count on Windows.
#pragma once

namespace ethtest {

int processHandleCount();

}  // namespace ethtest
