// The testbed of qvsim usb and the instruments on it. The testbed's directory lives in TMPDIR;
// its environment (UMOCKDEV_DIR) is set in this process for the children to inherit.
#pragma once

#include <umockdev.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "umockdev_instrument.h"

namespace qvsim::usb {

class UmockdevBus {
  public:
    UmockdevBus();
    ~UmockdevBus();
    UmockdevBus(const UmockdevBus&) = delete;
    UmockdevBus& operator=(const UmockdevBus&) = delete;

    UmockdevInstrument& add(DeviceIdentity identity, std::unique_ptr<UsbInstrument> model,
                            UmockdevInstrument::LogLine log);
    std::vector<std::unique_ptr<UmockdevInstrument>>& instruments() { return instruments_; }
    std::string rootDir() const;

  private:
    UMockdevTestbed* testbed_ = nullptr;
    std::vector<std::unique_ptr<UmockdevInstrument>> instruments_;
    std::mutex addressMutex_;
    std::uint8_t lastAddress_ = 1;  // address 1 is the root hub's
};

}  // namespace qvsim::usb
