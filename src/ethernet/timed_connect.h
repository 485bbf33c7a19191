// One connection attempt of an Ethernet link, bounded to 5 seconds.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace qv {

constexpr int kConnectTimeoutMs = 5000;

// The two links make their attempt in slightly different ways; instruments have long been
// reached exactly like this, so the differences are kept.
struct ConnectVariant {
    bool failOnStartupError;  // the command link gives up when the socket library does not start
    int protocolNumber;       // given to socket(): 6 (TCP) or 0 (default for stream sockets)
    bool negativeIsFailure;   // frame link: any negative handle fails; command link: only -1
    bool bindLocal;           // frame link binds to any local address, port 0, before connecting
    std::uint16_t port;
};

constexpr ConnectVariant kFrameLinkVariant{false, 6, true, true, 6653};
constexpr ConnectVariant kCommandLinkVariant{true, 0, false, false, 7};

// Makes one attempt. The socket it creates is stored in `socket` at once and stays there, open,
// even when the attempt fails; the link owns it from then on. Any socket the link still held is
// closed first so that repeated opens never leak a descriptor.
bool timedConnect(const char* address, const ConnectVariant& variant,
                  platform::SocketHandle& socket);

}  // namespace qv
