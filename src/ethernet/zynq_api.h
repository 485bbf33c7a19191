// The command link: register access over TCP port 7 with short binary or text messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ethernet/link_connection.h"
#include "platform/deadline.h"
#include "platform/socket.h"

namespace qv {

// Named as the interface's design names the command link.
class ZynqAPI {
  public:
    ZynqAPI() = default;
    ZynqAPI(const ZynqAPI&) = delete;
    ZynqAPI& operator=(const ZynqAPI&) = delete;
    // Virtual though nothing derives from it: the one virtual operation the design gives the class.
    virtual ~ZynqAPI() = default;

    // One attempt of at most 5 s. A failed attempt leaves no socket open.
    bool connect(const char* address) { return link_.connect(address); }

    // Asks the instrument which encoding it speaks. Returns true exactly when it recorded the
    // text encoding; no reply within 2 s keeps the encoding already recorded (and leaves the
    // link out of step, since the answer may still come).
    bool probeEncoding();

    bool close() { return link_.close(); }

    // True when the instrument acknowledged the write.
    bool writeRegister(std::uint16_t word, std::uint16_t value);

    // Stores the register value only on success.
    bool readRegister(std::uint16_t word, std::uint16_t* value);

    platform::SocketHandle socket() const { return link_.socket(); }
    bool textEncoding() const { return textEncoding_ != 0; }
    // True when every byte the instrument has sent answered a request already finished with. An
    // out-of-step link reconnects with the same encoding and no new probe.
    bool inStep() const { return link_.inStep(); }
    bool open() const { return link_.open(); }
    void setTraceInstance(int instance) { link_.setTraceInstance(instance); }

  private:
    // Sends the message and receives at least `expected` reply bytes within 2 s.
    bool exchange(const unsigned char* message, std::size_t length, unsigned char* reply,
                  std::size_t capacity, std::size_t expected);
    void reject(const unsigned char* reply, std::size_t length);

    LinkConnection link_{kCommandLinkVariant};
    std::int32_t textEncoding_ = 0;  // binary until a probe says otherwise
};

}  // namespace qv
