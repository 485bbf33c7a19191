// The command link: register access over TCP port 7 with short binary or text messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace qv {

class ZynqAPI {
  public:
    ZynqAPI() = default;
    ZynqAPI(const ZynqAPI&) = delete;
    ZynqAPI& operator=(const ZynqAPI&) = delete;
    virtual ~ZynqAPI();

    bool connect(const char* address);

    // Asks the instrument which encoding it speaks. Returns true exactly when it recorded the
    // text encoding; no reply within 2 s keeps the encoding already recorded.
    bool probeEncoding();

    bool close();

    // True when the instrument acknowledged the write.
    bool writeRegister(std::uint16_t word, std::uint16_t value);

    // Stores the register value only on success.
    bool readRegister(std::uint16_t word, std::uint16_t* value);

    platform::SocketHandle socket() const { return sock_; }
    bool textEncoding() const { return textEncoding_ != 0; }

  private:
    bool exchange(const unsigned char* message, std::size_t length, unsigned char* reply,
                  std::size_t needed);

    platform::SocketHandle sock_ = platform::kInvalidSocket;
    std::int32_t textEncoding_ = 0;  // binary until a probe says otherwise
};

}  // namespace qv
