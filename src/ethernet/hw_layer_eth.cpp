#include "ethernet/hw_layer_eth.h"

#include "diagnostics/trace.h"
#include "ethernet/ipv4_address.h"
#include "ethernet/link_io.h"
#include "ethernet/timed_connect.h"
#include "instrument/register_map.h"
#include "platform/clock.h"

namespace qv {
namespace {

constexpr std::size_t kFrameSize = 256;  // requests and replies alike
constexpr std::size_t kReplyCapacity = 1024;
constexpr std::uint8_t kFrameCommand = 0xF0;

// A read examines reply bytes 1 and 2; a write only needs the reply to arrive.
constexpr std::size_t kReadReplyBytes = 3;
constexpr std::size_t kWriteReplyBytes = 1;

// Once a reply has begun, the rest of its frame normally follows at once. A reply still short of
// a whole frame after this long is taken as it is, and the link is brought back in step before
// the next request, so that a late tail can never answer it.
constexpr int kFrameTailMs = 250;

}  // namespace

HwLayerEth::~HwLayerEth() { close(); }

bool HwLayerEth::connect(const char* address) {
    open_ = false;
    inStep_ = true;
    if (!parseIpv4Address(address, &address_)) return false;
    open_ = timedConnect(address_, kFrameLinkVariant, sock_, kConnectTimeoutMs, traceInstance_) ==
            ConnectOutcome::Connected;
    return open_;
}

bool HwLayerEth::close() {
    const bool wasOpen = open_;
    open_ = false;
    inStep_ = true;
    if (sock_ == platform::kInvalidSocket) return false;
    const bool closed = platform::closeSocket(sock_);
    sock_ = platform::kInvalidSocket;
    if (trace::on()) trace::Line(traceInstance_, "close").text("link", "frame");
    return closed && wasOpen;
}

bool HwLayerEth::bringInStep() {
    if (!open_) return false;
    if (inStep_) return true;
    const std::int64_t begin = platform::monotonicMillis();
    inStep_ = reconnectWithin(address_, kFrameLinkVariant, sock_, traceInstance_);
    if (trace::on()) {
        trace::Line(traceInstance_, "resync")
            .text("link", "frame")
            .text("how", "reconnect")
            .text("result", inStep_ ? "ok" : "failed")
            .number("ms", platform::monotonicMillis() - begin);
    }
    return inStep_;
}

bool HwLayerEth::sendRequest(std::uint16_t word, std::uint8_t low, std::uint8_t high,
                             const Deadline& deadline) {
    if (!bringInStep()) return false;
    unsigned char request[kFrameSize] = {kFrameCommand};
    request[4] = static_cast<unsigned char>(word & 0xFF);
    request[5] = static_cast<unsigned char>(word >> 8);
    request[6] = low;
    request[7] = high;
    // Bytes that arrived unasked (an instrument talking out of turn) must not answer this request.
    const std::size_t dropped = platform::discardPending(sock_);
    if (dropped > 0 && trace::on()) {
        trace::Line(traceInstance_, "discard").text("link", "frame").number("bytes", dropped);
    }
    if (trace::on())
        trace::Line(traceInstance_, "request")
            .text("link", "frame")
            .hex("hex", request, kFrameSize);
    const SendResult sent = sendWithin(sock_, request, kFrameSize, deadline);
    if (sent == SendResult::Sent) return true;
    // Even a request that never went out leaves the link's state unknown.
    inStep_ = false;
    if (trace::on()) trace::Line(traceInstance_, "send-failed").text("link", "frame");
    return false;
}

bool HwLayerEth::receiveFrameReply(std::size_t needed, unsigned char* reply, std::size_t capacity,
                                   const Deadline& deadline) {
    const std::int64_t begin = platform::monotonicMillis();
    std::size_t received = 0;
    ReceiveResult result = receiveAtLeast(sock_, reply, capacity, needed, &received, deadline);
    if (result == ReceiveResult::Complete && received < kFrameSize) {
        const Deadline tail(deadline.remainingMs() < kFrameTailMs ? deadline.remainingMs()
                                                                  : kFrameTailMs);
        receiveAtLeast(sock_, reply, capacity, kFrameSize, &received, tail);
    }
    const std::int64_t elapsed = platform::monotonicMillis() - begin;
    if (result != ReceiveResult::Complete) {
        inStep_ = false;
        if (trace::on()) {
            if (result == ReceiveResult::Closed) {
                trace::Line(traceInstance_, "closed").text("link", "frame");
            } else {
                trace::Line(traceInstance_, "timeout")
                    .text("link", "frame")
                    .number("ms", elapsed)
                    .number("got", static_cast<long long>(received));
            }
        }
        return false;
    }
    if (trace::on()) {
        trace::Line line(traceInstance_, "reply");
        line.text("link", "frame").number("ms", elapsed).hex("hex", reply, received);
        if (received != kFrameSize) line.text("frame", received < kFrameSize ? "short" : "long");
    }
    // On a link in step the first bytes after the request are its answer. A frame cut short may
    // still have its tail on the way, and bytes beyond one frame are something else again:
    // either way the next request must not meet them.
    if (received != kFrameSize) inStep_ = false;
    return true;
}

bool HwLayerEth::accessRegister(std::uint16_t rw, std::uint8_t page, std::uint16_t address,
                                std::uint16_t* value) {
    if (value == nullptr) return false;
    const Deadline deadline(kReplyTimeoutMs);
    // Only bytes that have arrived are examined, so the buffer needs no clearing.
    unsigned char reply[kReplyCapacity];
    if (!FrameWord::writes(rw)) {
        const std::uint16_t word = FrameWord::read(page, address);
        if (!sendRequest(word, 0, 0, deadline)) return false;
        if (!receiveFrameReply(kReadReplyBytes, reply, sizeof reply, deadline)) {
            *value = 0;
            return false;
        }
        const std::uint16_t high = isByteRegisterWord(word) ? 0 : reply[2];
        *value = static_cast<std::uint16_t>(reply[1] | (high << 8));
        return true;
    }
    const std::uint16_t word = FrameWord::write(page, address);
    if (!sendRequest(word, static_cast<std::uint8_t>(*value & 0xFF),
                     static_cast<std::uint8_t>(*value >> 8), deadline)) {
        return false;
    }
    return receiveFrameReply(kWriteReplyBytes, reply, sizeof reply, deadline);
}

bool HwLayerEth::writeRegisterNoReply(std::uint8_t page, std::uint16_t address,
                                      const std::uint8_t* data) {
    if (data == nullptr) return false;
    const Deadline deadline(kReplyTimeoutMs);
    if (!sendRequest(FrameWord::write(page, address), data[0], data[1], deadline)) return false;
    // Whatever the instrument answers, if anything, is not read: the next request must not take it.
    inStep_ = false;
    return true;
}

}  // namespace qv
