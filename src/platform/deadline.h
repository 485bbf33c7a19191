// A point in monotonic time that a bounded operation must not pass.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace qv {

class Deadline {
  public:
    explicit Deadline(int timeoutMs) : end_(platform::monotonicMillis() + timeoutMs) {}

    // Milliseconds left, never negative.
    int remainingMs() const {
        const std::int64_t left = end_ - platform::monotonicMillis();
        return left > 0 ? static_cast<int>(left) : 0;
    }

    bool expired() const { return remainingMs() == 0; }

  private:
    std::int64_t end_;
};

}  // namespace qv
