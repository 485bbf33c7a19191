/*
 * Supplies the bytes and expectations that differ between the two protocols, so that a test
 * parameterised on Protocol runs unchanged on either; the peer made here answers the encoding
 * probe itself and leaves register requests to the test's script.
 */
#include "protocol_link.h"

#include "eth_test_util.h"

namespace ethtest {

std::string protocolName(Protocol protocol) {
    return protocol == Protocol::Frame ? "Frame" : "Command";
}

void PrintTo(Protocol protocol, std::ostream* out) { *out << protocolName(protocol); }

std::uint16_t portOf(Protocol protocol) {
    return protocol == Protocol::Frame ? kFramePort : kCommandPort;
}

// The value goes out low byte first: on the command protocol 0x4321 becomes 03 21 43 BA.
Bytes readReplyFor(Protocol protocol, std::uint16_t value) {
    const auto low = static_cast<std::uint8_t>(value);
    const auto high = static_cast<std::uint8_t>(value >> 8);
    if (protocol == Protocol::Frame) return frameReply(value);
    return {0x03, low, high, 0xBA};
}

Bytes writeReplyFor(Protocol protocol) {
    if (protocol == Protocol::Frame) return frameReply(0);
    return {0x02, 0xBA};
}

bool isWriteRequest(const Request& request) {
    // Byte 5 is read only once the size shows it exists; its top bit marks a write.
    if (request.port == kFramePort) return request.bytes.size() > 5 && (request.bytes[5] & 0x80);
    // Size alone decides here: writes are 5 or 10 bytes long, reads 3 or 6.
    return request.bytes.size() == 5 || request.bytes.size() == 10;
}

std::uint16_t valueAfterFailedRead(Protocol protocol, std::uint16_t before) {
    return protocol == Protocol::Frame ? 0 : before;
}

std::unique_ptr<ScriptedPeer> makeLinkPeer(Protocol protocol, const std::string& address,
                                           Script script) {
    return std::make_unique<ScriptedPeer>(address, std::vector<std::uint16_t>{portOf(protocol)},
                                          [script = std::move(script)](const Request& request) {
                                              if (request.probe) return Answer::reply({0x00});
                                              return script(request);
                                          });
}

}  // namespace ethtest
