#include <dirent.h>

#include "handle_count.h"

namespace ethtest {

int processHandleCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

}  // namespace ethtest
