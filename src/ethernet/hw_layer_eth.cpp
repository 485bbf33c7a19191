#include "ethernet/hw_layer_eth.h"

#include "connector/register_map.h"
#include "ethernet/reply_reader.h"
#include "ethernet/timed_connect.h"

namespace qv {
namespace {

constexpr std::size_t kRequestSize = 256;
constexpr std::size_t kReplyCapacity = 1024;
constexpr std::uint8_t kFrameCommand = 0xF0;

// A read examines reply bytes 1 and 2; a write only needs the reply to arrive.
constexpr std::size_t kReadReplyBytes = 3;
constexpr std::size_t kWriteReplyBytes = 1;

}  // namespace

HwLayerEth::~HwLayerEth() { close(); }

bool HwLayerEth::connect(const char* address) {
    return timedConnect(address, kFrameLinkVariant, sock_);
}

bool HwLayerEth::close() {
    if (sock_ == platform::kInvalidSocket) return false;
    const bool closed = platform::closeSocket(sock_);
    sock_ = platform::kInvalidSocket;
    return closed;
}

bool HwLayerEth::sendRequest(std::uint16_t word, std::uint8_t low, std::uint8_t high) {
    if (sock_ == platform::kInvalidSocket) return false;
    unsigned char request[kRequestSize] = {kFrameCommand};
    request[4] = static_cast<unsigned char>(word & 0xFF);
    request[5] = static_cast<unsigned char>(word >> 8);
    request[6] = low;
    request[7] = high;
    // A late reply, or the tail of one that came in pieces, must not answer this request.
    platform::discardPending(sock_);
    return platform::sendOnce(sock_, request, sizeof request) == static_cast<long>(kRequestSize);
}

bool HwLayerEth::accessRegister(std::uint16_t rw, std::uint8_t page, std::uint16_t address,
                                std::uint16_t* value) {
    // Only bytes that have arrived are examined, so the buffer needs no clearing.
    unsigned char reply[kReplyCapacity];
    std::size_t received = 0;
    if (!FrameWord::writes(rw)) {
        const std::uint16_t word = FrameWord::read(page, address);
        if (!sendRequest(word, 0, 0)) return false;
        const bool ok = receiveReply(sock_, reply, sizeof reply, kReadReplyBytes, &received);
        if (!ok) {
            *value = 0;
            return false;
        }
        const std::uint16_t high = isByteRegisterWord(word) ? 0 : reply[2];
        *value = static_cast<std::uint16_t>(reply[1] | (high << 8));
        return true;
    }
    const std::uint16_t word = FrameWord::write(page, address);
    if (!sendRequest(word, static_cast<std::uint8_t>(*value & 0xFF),
                     static_cast<std::uint8_t>(*value >> 8))) {
        return false;
    }
    return receiveReply(sock_, reply, sizeof reply, kWriteReplyBytes, &received);
}

bool HwLayerEth::writeRegisterNoReply(std::uint8_t page, std::uint16_t address,
                                      const std::uint8_t* data) {
    return sendRequest(FrameWord::write(page, address), data[0], data[1]);
}

}  // namespace qv
