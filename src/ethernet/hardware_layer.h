// The Ethernet transport of an instance: both protocol links and the settings of the last
// connection attempt, whose protocol mode routes every register access.
#pragma once

#include <cstdint>

#include "ethernet/board_settings.h"
#include "ethernet/connection_settings.h"
#include "ethernet/hw_layer_eth.h"
#include "ethernet/zynq_api.h"

namespace qv {

// Named as the interface's design names the transport of an instance.
class HardwareLayer {
  public:
    HardwareLayer() = default;
    HardwareLayer(const HardwareLayer&) = delete;
    HardwareLayer& operator=(const HardwareLayer&) = delete;
    // Virtual though nothing derives from it: the one virtual operation the design gives the class.
    virtual ~HardwareLayer() = default;

    // Keeps a copy of the settings whatever the outcome, closes the other link, then connects the
    // link they name.
    bool connect(ConnectionSettings settings);

    // Closes both links. True when the link that the stored protocol mode names was open and
    // closed cleanly; the mode itself stays.
    bool close();

    // Routes one register access to the link in use.
    bool accessRegister(std::uint16_t rw, std::uint8_t page, std::uint16_t address,
                        std::uint16_t* value);

    void setTraceInstance(int instance) {
        traceInstance_ = instance;
        hwLayerEth_.setTraceInstance(instance);
        zynqApi_.setTraceInstance(instance);
    }

    int traceInstance() const { return traceInstance_; }
    ProtocolMode protocolMode() const { return settings_.protocolMode; }
    HwLayerEth& frameLink() { return hwLayerEth_; }
    ZynqAPI& commandLink() { return zynqApi_; }

  private:
    bool accessOnLink(std::uint16_t rw, std::uint8_t page, std::uint16_t address,
                      std::uint16_t* value);

    HwLayerEth hwLayerEth_;
    BoardSettings boardSettings_;  // kept as the design places it; nothing reads it yet
    ZynqAPI zynqApi_;
    ConnectionSettings settings_;
    int traceInstance_ = 0;
};

}  // namespace qv
