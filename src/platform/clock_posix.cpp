/*
 * Both time functions read CLOCK_MONOTONIC, which setting the time of day does not move; sleeping
 * uses nanosleep.
 */
#include <cerrno>
#include <ctime>

#include "platform/clock.h"

namespace qv::platform {

std::int64_t monotonicMillis() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t monotonicMicros() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void sleepMillis(int milliseconds) {
    // nanosleep rejects a nanosecond part of 1000000000 or more, hence the split: 1500 ms becomes
    // 1 s and 500000000 ns.
    timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    // Resume after a signal so the pause is never cut short.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace qv::platform
