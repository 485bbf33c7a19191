#pragma once

#include <cstdint>

namespace qv {

// Placeholder for board-specific settings: holds one value that no operation reads or changes yet.
class BoardSettings {
  public:
    virtual ~BoardSettings() = default;

  private:
    std::int32_t value_ = -1;
};

}  // namespace qv
