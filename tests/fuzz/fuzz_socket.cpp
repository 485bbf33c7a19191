// The platform socket layer over the scripted wire: what the fuzzer's input says the network
// does, on the wire's virtual clock. Sockets never block, as on the real platforms once
// connected; waits advance the clock instead of sleeping.
#include <cstdint>

#include "platform/socket.h"
#include "scripted_wire.h"

namespace qv::platform {
namespace {

qvfuzz::ScriptedWire& wire() { return qvfuzz::ScriptedWire::instance(); }
FuzzedDataProvider& input() { return wire().input(); }

qvfuzz::Connection* connectionOf(SocketHandle socket) { return wire().find(socket); }

}  // namespace

bool startSocketLibrary() { return true; }

SocketHandle openStreamSocket(int protocol) {
    if (input().ConsumeIntegralInRange(0, 31) == 31) return kInvalidSocket;
    return wire().openConnection(protocol);
}

bool bindToAnyLocalAddress(SocketHandle socket) { return connectionOf(socket) != nullptr; }

bool setNonBlocking(SocketHandle socket, bool) { return connectionOf(socket) != nullptr; }

ConnectStart startConnect(SocketHandle socket, std::uint32_t, std::uint16_t port) {
    qvfuzz::Connection* connection = connectionOf(socket);
    if (connection == nullptr) return ConnectStart::Failed;
    connection->port = port;
    // Input that has run out connects at once, so every run ends.
    switch (input().ConsumeIntegralInRange(0, 4)) {
        case 0:
            wire().connected(socket);
            return ConnectStart::Connected;
        case 1:
            return ConnectStart::Refused;
        case 2:
            return ConnectStart::Failed;
        default:
            return ConnectStart::InProgress;
    }
}

ConnectWait waitConnected(SocketHandle socket, int timeoutMs) {
    wire().recordWait(timeoutMs);
    if (connectionOf(socket) == nullptr) return ConnectWait::Failed;
    // The connection is made, refused or never answered, after some time within the limit.
    const int after = input().ConsumeIntegralInRange(0, timeoutMs < 0 ? 0 : timeoutMs);
    switch (input().ConsumeIntegralInRange(0, 3)) {
        case 0:
            wire().advance(after);
            wire().connected(socket);
            return ConnectWait::Connected;
        case 1:
            wire().advance(after);
            return ConnectWait::Refused;
        case 2:
            wire().advance(after);
            return ConnectWait::Failed;
        default:
            wire().advance(timeoutMs);
            return ConnectWait::TimedOut;
    }
}

WaitResult waitReadable(SocketHandle socket, int timeoutMs) {
    wire().recordWait(timeoutMs);
    qvfuzz::Connection* connection = connectionOf(socket);
    if (connection == nullptr) return WaitResult::Failed;
    wire().flushRequest(*connection);
    if (wire().readable(*connection)) return WaitResult::Ready;
    const std::int64_t next = wire().nextArrival(*connection);
    if (next >= 0 && next <= wire().now() + timeoutMs) {
        wire().advance(next - wire().now());
        return WaitResult::Ready;
    }
    wire().advance(timeoutMs);
    return WaitResult::TimedOut;
}

WaitResult waitWritable(SocketHandle socket, int timeoutMs) {
    wire().recordWait(timeoutMs);
    if (connectionOf(socket) == nullptr) return WaitResult::Failed;
    if (input().ConsumeIntegralInRange(0, 7) == 7) {
        wire().advance(timeoutMs);
        return WaitResult::TimedOut;
    }
    wire().advance(input().ConsumeIntegralInRange(0, timeoutMs < 0 ? 0 : timeoutMs));
    return WaitResult::Ready;
}

long sendSome(SocketHandle socket, const void* data, std::size_t length) {
    qvfuzz::Connection* connection = connectionOf(socket);
    if (connection == nullptr || !connection->connected || length == 0) return -1;
    std::size_t taken = length;
    switch (input().ConsumeIntegralInRange(0, 15)) {
        case 13:
            return -1;
        case 14:
            return kWouldBlock;
        case 15:
            taken = input().ConsumeIntegralInRange<std::size_t>(1, length);
            break;
        default:
            break;
    }
    wire().send(*connection, static_cast<const std::uint8_t*>(data), taken);
    return static_cast<long>(taken);
}

long receiveSome(SocketHandle socket, void* buffer, std::size_t length) {
    qvfuzz::Connection* connection = connectionOf(socket);
    if (connection == nullptr) return -1;
    wire().flushRequest(*connection);
    if (!wire().readable(*connection)) return kWouldBlock;
    return wire().take(*connection, static_cast<std::uint8_t*>(buffer), length);
}

// The scripted wire has a virtual clock that only waits advance: receives wait through
// waitReadable, as they do on a platform without a receive time-out.
bool setReceiveTimeout(SocketHandle, int) { return false; }

long receiveTimed(SocketHandle, void*, std::size_t) { return -1; }

std::size_t discardPending(SocketHandle socket) {
    qvfuzz::Connection* connection = connectionOf(socket);
    return connection == nullptr ? 0 : wire().dropArrived(*connection);
}

bool closeSocket(SocketHandle socket) { return wire().close(socket); }

}  // namespace qv::platform
