// The frame link: register access over TCP port 6653 with 256-byte requests and replies.
#pragma once

#include <cstdint>

#include "ethernet/link_connection.h"
#include "platform/deadline.h"
#include "platform/socket.h"

namespace qv {

// Named as the interface's design names the frame link.
class HwLayerEth {
  public:
    HwLayerEth() = default;
    HwLayerEth(const HwLayerEth&) = delete;
    HwLayerEth& operator=(const HwLayerEth&) = delete;
    // Virtual though nothing derives from it: the one virtual operation the design gives the class.
    virtual ~HwLayerEth() = default;

    // One attempt of at most 5 s. A failed attempt leaves no socket open.
    bool connect(const char* address) { return link_.connect(address); }
    bool close() { return link_.close(); }

    // rw 0 reads the register into *value; any other rw writes *value. Sending and the reply
    // share a 2 s bound; a link out of step is first brought back in step (at most 2 s more).
    // Only a reply of exactly one 256-byte frame succeeds. A failed read sets *value to zero
    // unless the request could not be sent. value is never null (the exports check).
    bool accessRegister(std::uint16_t rw, std::uint8_t page, std::uint16_t address,
                        std::uint16_t* value);

    // Sends one write frame carrying data[0] (low byte) and data[1]; reads no reply, so the
    // link is out of step afterwards.
    bool writeRegisterNoReply(std::uint8_t page, std::uint16_t address, const std::uint8_t* data);

    platform::SocketHandle socket() const { return link_.socket(); }
    bool inStep() const { return link_.inStep(); }
    bool open() const { return link_.open(); }
    void setTraceInstance(int instance) { link_.setTraceInstance(instance); }

  private:
    bool sendRequest(std::uint16_t word, std::uint8_t low, std::uint8_t high,
                     const Deadline& deadline);
    // True when exactly one whole frame arrived before the deadline.
    bool receiveFrameReply(unsigned char* reply, std::size_t capacity, const Deadline& deadline);

    LinkConnection link_{kFrameLinkVariant};
};

}  // namespace qv
