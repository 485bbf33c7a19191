#include "log.h"

#include <cstdio>

namespace qvsim {

void Log::traffic(const std::string& line) {
    if (verbose_) write(line);
}

void Log::notice(const std::string& line) { write(line); }

void Log::write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace qvsim
