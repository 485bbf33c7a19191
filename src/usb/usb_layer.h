// The USB transport of an instance. Pipe I/O arrives with the USB transport; until then a USB
// instance can be created, opened (which fails) and closed.
#pragma once

#include <cstdint>

namespace qv {

class USBLayer {
  public:
    USBLayer(std::int32_t deviceType, std::uint16_t deviceInstance)
        : deviceType_(deviceType), deviceInstance_(deviceInstance) {}
    virtual ~USBLayer() = default;

    bool openPipes() { return false; }
    bool closePipes() { return true; }

  private:
    std::int32_t deviceType_;
    std::uint16_t deviceInstance_;
};

}  // namespace qv
