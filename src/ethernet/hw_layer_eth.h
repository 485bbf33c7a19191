// The frame link: register access over TCP port 6653 with 256-byte requests.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace qv {

class HwLayerEth {
  public:
    HwLayerEth() = default;
    HwLayerEth(const HwLayerEth&) = delete;
    HwLayerEth& operator=(const HwLayerEth&) = delete;
    virtual ~HwLayerEth();

    bool connect(const char* address);
    bool close();

    // rw 0 reads the register into *value; any other rw writes *value. Waits at most 2 s for the
    // reply. A failed read sets *value to zero unless the request could not be sent.
    bool accessRegister(std::uint16_t rw, std::uint8_t page, std::uint16_t address,
                        std::uint16_t* value);

    // Sends one write frame carrying data[0] (low byte) and data[1]; reads no reply.
    bool writeRegisterNoReply(std::uint8_t page, std::uint16_t address, const std::uint8_t* data);

    platform::SocketHandle socket() const { return sock_; }

  private:
    bool sendRequest(std::uint16_t word, std::uint8_t low, std::uint8_t high);

    platform::SocketHandle sock_ = platform::kInvalidSocket;
};

}  // namespace qv
