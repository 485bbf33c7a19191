// The command link: register access over TCP port 7 with short binary or text messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/deadline.h"
#include "platform/socket.h"

namespace qv {

class ZynqAPI {
  public:
    ZynqAPI() = default;
    ZynqAPI(const ZynqAPI&) = delete;
    ZynqAPI& operator=(const ZynqAPI&) = delete;
    virtual ~ZynqAPI();

    // One attempt of at most 5 s. A failed attempt leaves no socket open.
    bool connect(const char* address);

    // Asks the instrument which encoding it speaks. Returns true exactly when it recorded the
    // text encoding; no reply within 2 s keeps the encoding already recorded (and leaves the
    // link out of step, since the answer may still come).
    bool probeEncoding();

    bool close();

    // True when the instrument acknowledged the write.
    bool writeRegister(std::uint16_t word, std::uint16_t value);

    // Stores the register value only on success.
    bool readRegister(std::uint16_t word, std::uint16_t* value);

    platform::SocketHandle socket() const { return sock_; }
    bool textEncoding() const { return textEncoding_ != 0; }
    // True when every byte the instrument has sent answered a request already finished with.
    bool inStep() const { return inStep_; }
    void setTraceInstance(int instance) { traceInstance_ = instance; }

  private:
    // Reconnects an out-of-step link (same port, same encoding, no new probe); false when the
    // link is not open or could not be brought back.
    bool bringInStep();
    // Sends the message and receives exactly `expected` reply bytes within 2 s.
    bool exchange(const unsigned char* message, std::size_t length, unsigned char* reply,
                  std::size_t capacity, std::size_t expected);
    void reject(const unsigned char* reply, std::size_t length);

    platform::SocketHandle sock_ = platform::kInvalidSocket;
    std::int32_t textEncoding_ = 0;  // binary until a probe says otherwise
    std::uint32_t address_ = 0;      // host byte order, for reconnecting
    bool open_ = false;              // connected by the caller and not closed since
    bool inStep_ = true;
    int traceInstance_ = 0;
};

}  // namespace qv
