// Connection attempts of an Ethernet link: one bounded attempt, and the bounded reconnect that
// brings a link back in step.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace qv {

constexpr int kConnectTimeoutMs = 5000;

// Bound on bringing an out-of-step link back in step (Ethernet register accesses).
constexpr int kResyncTimeoutMs = 2000;

// The two links make their attempt in slightly different ways; instruments have long been
// reached exactly like this, so the differences are kept.
struct ConnectVariant {
    bool failOnStartupError;  // the command link gives up when the socket library does not start
    int protocolNumber;       // given to socket(): 6 (TCP) or 0 (default for stream sockets)
    bool negativeIsFailure;   // frame link: any negative handle fails; command link: only -1
    bool bindLocal;           // frame link binds to any local address, port 0, before connecting
    std::uint16_t port;
    const char* linkName;  // for the trace: "frame" or "command"
};

constexpr ConnectVariant kFrameLinkVariant{false, 6, true, true, 6653, "frame"};
constexpr ConnectVariant kCommandLinkVariant{true, 0, false, false, 7, "command"};

enum class ConnectOutcome { Connected, Refused, TimedOut, Failed };

// Makes one attempt to reach hostOrderAddress on the variant's port, waiting at most timeoutMs.
// Any socket the link still held is closed first. On success `socket` holds the connected,
// non-blocking socket; on failure the attempt's socket is closed and `socket` is invalid, so a
// failed open leaves nothing behind. `traceInstance` numbers the trace line (0: no instance).
ConnectOutcome timedConnect(std::uint32_t hostOrderAddress, const ConnectVariant& variant,
                            platform::SocketHandle& socket, int timeoutMs, int traceInstance);

// Closes the link's socket and connects it again, retrying while the instrument refuses (it may
// take a moment to see the old connection closed), all within kResyncTimeoutMs.
bool reconnectWithin(std::uint32_t hostOrderAddress, const ConnectVariant& variant,
                     platform::SocketHandle& socket, int traceInstance);

}  // namespace qv
