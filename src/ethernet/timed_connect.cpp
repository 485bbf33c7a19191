#include "ethernet/timed_connect.h"

namespace qv {

bool timedConnect(const char* address, const ConnectVariant& variant,
                  platform::SocketHandle& socket) {
    const bool started = platform::startSocketLibrary();
    if (!started && variant.failOnStartupError) return false;

    if (socket != platform::kInvalidSocket) {
        platform::closeSocket(socket);
        socket = platform::kInvalidSocket;
    }
    socket = platform::openStreamSocket(variant.protocolNumber);
    const bool socketFailed = variant.negativeIsFailure ? static_cast<std::int32_t>(socket) < 0
                                                        : socket == platform::kInvalidSocket;
    if (socketFailed) return false;

    std::uint32_t destination = 0;
    if (!platform::parseDottedAddress(address, &destination)) return false;
    if (variant.bindLocal && !platform::bindToAnyLocalAddress(socket)) return false;

    platform::setNonBlocking(socket, true);
    switch (platform::startConnect(socket, destination, variant.port)) {
        case platform::ConnectStart::Connected:
            return platform::setNonBlocking(socket, false);
        case platform::ConnectStart::Failed:
            return false;
        case platform::ConnectStart::InProgress:
            break;
    }
    if (!platform::setNonBlocking(socket, false)) return false;
    return platform::waitConnected(socket, kConnectTimeoutMs) == platform::WaitResult::Ready;
}

}  // namespace qv
