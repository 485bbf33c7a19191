// Receiving a reply that may arrive in pieces, within one time bound.
#pragma once

#include <cstddef>

#include "platform/socket.h"

namespace qv {

// Both Ethernet protocols give an instrument 2 seconds to answer a request.
constexpr int kReplyTimeoutMs = 2000;

// Receives into buffer (capacity bytes) until at least `needed` bytes have arrived or the time
// runs out. Returns false on time-out, a receive error or end of stream before `needed` bytes;
// `received` always holds how many bytes are in the buffer. In the normal case this is one wait
// and one receive.
bool receiveReply(platform::SocketHandle socket, unsigned char* buffer, std::size_t capacity,
                  std::size_t needed, std::size_t* received);

}  // namespace qv
