#include <windows.h>

#include "handle_count.h"

namespace ethtest {

int processHandleCount() {
    DWORD count = 0;
    if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) return -1;
    return static_cast<int>(count);
}

}  // namespace ethtest
