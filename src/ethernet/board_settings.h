#pragma once

#include <cstdint>

namespace qv {

// Placeholder for board-specific settings, kept as the interface's design names it: holds one
// value that no operation reads or changes yet.
class BoardSettings {
  public:
    // Virtual though nothing derives from it: the one virtual operation the design gives the class.
    virtual ~BoardSettings() = default;

  private:
    std::int32_t value_ = -1;
};

}  // namespace qv
