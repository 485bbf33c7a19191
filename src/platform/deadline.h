// A point in monotonic time that a bounded operation must not pass.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace qv {

class Deadline {
  public:
    // Kept in microseconds, so that a wait given remainingMs() ends by the deadline rather than up
    // to a clock tick after it.
    explicit Deadline(int timeoutMs)
        : end_(platform::monotonicMicros() + static_cast<std::int64_t>(timeoutMs) * 1000) {}

    // Whole milliseconds left (rounded down), never negative.
    int remainingMs() const {
        const std::int64_t left = (end_ - platform::monotonicMicros()) / 1000;
        return left > 0 ? static_cast<int>(left) : 0;
    }

    bool expired() const { return remainingMs() == 0; }

  private:
    std::int64_t end_;
};

}  // namespace qv
