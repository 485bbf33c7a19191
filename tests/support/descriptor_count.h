// The process's open descriptors (Linux), for tests that a close or a destroy leaves none
// behind.
#pragma once

#include <dirent.h>

namespace qvtest {

inline int descriptorCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count - 1;  // the directory's own descriptor
}

}  // namespace qvtest
