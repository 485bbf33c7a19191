#include "log.h"

#include <time.h>

#include <cstdio>

namespace qvsim {

void Log::traffic(const std::string& line) {
    if (verbose_) write(line);
}

void Log::notice(const std::string& line) { write(line); }

void Log::write(const std::string& line) {
    if (sink_) {
        sink_(line);
        return;
    }
    char stamp[32] = "";
    if (verbose_) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::snprintf(stamp, sizeof stamp, "%lld.%06ld ", static_cast<long long>(now.tv_sec),
                      now.tv_nsec / 1000);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs(stamp, stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace qvsim
