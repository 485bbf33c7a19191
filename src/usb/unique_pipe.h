// Sole owner of one open pipe handle; closes it when destroyed or replaced.
#pragma once

#include <utility>

#include "platform/usb_driver.h"

namespace qv {

class UniquePipe {
  public:
    UniquePipe() = default;
    explicit UniquePipe(platform::PipeHandle handle) : handle_(handle) {}
    ~UniquePipe() { close(); }
    UniquePipe(UniquePipe&& other) noexcept : handle_(other.release()) {}
    UniquePipe& operator=(UniquePipe&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniquePipe(const UniquePipe&) = delete;
    UniquePipe& operator=(const UniquePipe&) = delete;

    platform::PipeHandle get() const { return handle_; }
    bool valid() const { return handle_ != platform::kInvalidPipe; }

    // Closes the pipe if one is held. True when nothing was held or the close succeeded; the
    // handle is invalid afterwards either way.
    bool close() {
        if (!valid()) return true;
        return platform::closePipe(release());
    }

    void reset(platform::PipeHandle handle) {
        close();
        handle_ = handle;
    }

    platform::PipeHandle release() { return std::exchange(handle_, platform::kInvalidPipe); }

  private:
    platform::PipeHandle handle_ = platform::kInvalidPipe;
};

}  // namespace qv
