// The frame link: register access over TCP port 6653 with 256-byte requests and replies.
#pragma once

#include <cstdint>

#include "platform/deadline.h"
#include "platform/socket.h"

namespace qv {

class HwLayerEth {
  public:
    HwLayerEth() = default;
    HwLayerEth(const HwLayerEth&) = delete;
    HwLayerEth& operator=(const HwLayerEth&) = delete;
    virtual ~HwLayerEth();

    // One attempt of at most 5 s. A failed attempt leaves no socket open.
    bool connect(const char* address);
    bool close();

    // rw 0 reads the register into *value; any other rw writes *value. Sending and the reply
    // share a 2 s bound; a link out of step is first brought back in step (at most 2 s more).
    // A failed read sets *value to zero unless the request could not be sent.
    bool accessRegister(std::uint16_t rw, std::uint8_t page, std::uint16_t address,
                        std::uint16_t* value);

    // Sends one write frame carrying data[0] (low byte) and data[1]; reads no reply, so the
    // link is out of step afterwards.
    bool writeRegisterNoReply(std::uint8_t page, std::uint16_t address, const std::uint8_t* data);

    platform::SocketHandle socket() const { return sock_; }
    // True when every byte the instrument has sent answered a request already finished with.
    bool inStep() const { return inStep_; }
    void setTraceInstance(int instance) { traceInstance_ = instance; }

  private:
    // Reconnects an out-of-step link; false when the link is not open or could not be brought
    // back, in which case nothing may be sent.
    bool bringInStep();
    bool sendRequest(std::uint16_t word, std::uint8_t low, std::uint8_t high,
                     const Deadline& deadline);
    bool receiveFrameReply(std::size_t needed, unsigned char* reply, std::size_t capacity,
                           const Deadline& deadline);

    platform::SocketHandle sock_ = platform::kInvalidSocket;
    std::uint32_t address_ = 0;  // host byte order, for reconnecting
    bool open_ = false;          // connected by the caller and not closed since
    bool inStep_ = true;
    int traceInstance_ = 0;
};

}  // namespace qv
