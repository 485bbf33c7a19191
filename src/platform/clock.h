// Monotonic time and sleeping, one implementation per platform.
#pragma once

#include <cstdint>

namespace qv::platform {

// Milliseconds on a clock that never jumps (unrelated to the time of day).
std::int64_t monotonicMillis();

// Microseconds on the same kind of clock, for timestamps.
std::int64_t monotonicMicros();

void sleepMillis(int milliseconds);

}  // namespace qv::platform
