// The platform socket layer over the scripted wire: what the fuzzer's input says the network
// does, on the wire's virtual clock. Waits advance the clock instead of sleeping.
#include <cstdint>
#include <cstring>

#include "platform/socket.h"
#include "scripted_wire.h"

namespace qv::platform {
namespace {

qvfuzz::ScriptedWire& wire() { return qvfuzz::ScriptedWire::instance(); }

qvfuzz::Connection* connectionOf(SocketHandle socket) { return wire().find(socket); }

}  // namespace

bool startSocketLibrary() { return true; }

SocketHandle openStreamSocket(int protocol) {
    if (wire().input().ConsumeIntegralInRange(0, 31) == 0) return kInvalidSocket;
    return wire().openConnection(protocol);
}

bool bindToAnyLocalAddress(SocketHandle socket) { return connectionOf(socket) != nullptr; }

bool parseDottedAddress(const char* text, std::uint32_t* networkOrderAddress) {
    if (std::strcmp(text, "127.0.0.1") != 0) return false;
    *networkOrderAddress = 0x0100007F;
    return true;
}

bool setNonBlocking(SocketHandle socket, bool) { return connectionOf(socket) != nullptr; }

ConnectStart startConnect(SocketHandle socket, std::uint32_t, std::uint16_t port) {
    qvfuzz::Connection* connection = connectionOf(socket);
    if (connection == nullptr) return ConnectStart::Failed;
    connection->port = port;
    switch (wire().input().ConsumeIntegralInRange(0, 3)) {
        case 0:
            return ConnectStart::Failed;  // refused at once
        case 1:
            wire().connected(socket);
            return ConnectStart::Connected;
        default:
            return ConnectStart::InProgress;
    }
}

WaitResult waitConnected(SocketHandle socket, int timeoutMs) {
    wire().recordWait(timeoutMs);
    if (connectionOf(socket) == nullptr) return WaitResult::Failed;
    // The connection is made, refused or never answered, after some time within the limit.
    const int after = wire().input().ConsumeIntegralInRange(0, timeoutMs < 0 ? 0 : timeoutMs);
    switch (wire().input().ConsumeIntegralInRange(0, 2)) {
        case 0:
            wire().advance(after);
            wire().connected(socket);
            return WaitResult::Ready;
        case 1:
            wire().advance(after);
            return WaitResult::Failed;
        default:
            wire().advance(timeoutMs);
            return WaitResult::TimedOut;
    }
}

WaitResult waitReadable(SocketHandle socket, int timeoutMs) {
    wire().recordWait(timeoutMs);
    qvfuzz::Connection* connection = connectionOf(socket);
    if (connection == nullptr) return WaitResult::Failed;
    if (wire().readable(*connection)) return WaitResult::Ready;
    const std::int64_t next = wire().nextArrival(*connection);
    if (next >= 0 && next <= wire().now() + timeoutMs) {
        wire().advance(next - wire().now());
        return WaitResult::Ready;
    }
    wire().advance(timeoutMs);
    return WaitResult::TimedOut;
}

long sendOnce(SocketHandle socket, const void* data, std::size_t length) {
    qvfuzz::Connection* connection = connectionOf(socket);
    if (connection == nullptr || !connection->connected) return -1;
    if (wire().input().ConsumeIntegralInRange(0, 31) == 0) return -1;
    wire().onRequest(*connection, static_cast<const std::uint8_t*>(data), length);
    return static_cast<long>(length);
}

long receiveOnce(SocketHandle socket, void* buffer, std::size_t length) {
    qvfuzz::Connection* connection = connectionOf(socket);
    if (connection == nullptr) return -1;
    if (!wire().readable(*connection)) {
        // A blocking receive with nothing there waits for the next bytes; with nothing ever to
        // come it would never return, which the library must not let happen.
        const std::int64_t next = wire().nextArrival(*connection);
        if (next < 0) __builtin_trap();
        wire().recordWait(static_cast<int>(next - wire().now()));
        wire().advance(next - wire().now());
    }
    return wire().take(*connection, static_cast<std::uint8_t*>(buffer), length);
}

void discardPending(SocketHandle socket) {
    if (qvfuzz::Connection* connection = connectionOf(socket)) wire().dropArrived(*connection);
}

bool closeSocket(SocketHandle socket) { return wire().close(socket); }

}  // namespace qv::platform
