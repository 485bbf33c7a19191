#include "ethernet/hw_layer_eth.h"

#include "diagnostics/call_cause.h"
#include "diagnostics/trace.h"
#include "ethernet/link_io.h"
#include "instrument/register_map.h"
#include "platform/clock.h"

namespace qv {
namespace {

constexpr std::size_t kFrameSize = 256;  // requests and replies alike
constexpr std::size_t kReplyCapacity = 1024;
constexpr std::uint8_t kFrameCommand = 0xF0;

// Once a reply has begun, the rest of its frame normally follows at once. A reply still short of
// a whole frame this long after its first bytes fails, and the link is brought back in step
// before the next request, so that a late tail can never answer it.
constexpr int kFrameTailMs = 250;

}  // namespace

bool HwLayerEth::sendRequest(std::uint16_t word, std::uint8_t low, std::uint8_t high,
                             const Deadline& deadline) {
    unsigned char request[kFrameSize] = {kFrameCommand};
    request[4] = static_cast<unsigned char>(word & 0xFF);
    request[5] = static_cast<unsigned char>(word >> 8);
    request[6] = low;
    request[7] = high;
    return link_.sendRequest(request, kFrameSize, deadline);
}

bool HwLayerEth::receiveFrameReply(unsigned char* reply, std::size_t capacity,
                                   const Deadline& deadline) {
    // The clock is read for the trace and the reasons only: the deadline alone bounds the wait.
    const std::int64_t begin = trace::reasonsOn() ? platform::monotonicMillis() : 0;
    std::size_t received = 0;
    const platform::SocketHandle socket = link_.socket();
    const ReceiveResult result =
        receiveAtLeast(socket, reply, capacity, 1, &received, deadline, link_.timedReceive());
    if (result == ReceiveResult::Complete && received < kFrameSize) {
        const Deadline tail(deadline.remainingMs() < kFrameTailMs ? deadline.remainingMs()
                                                                  : kFrameTailMs);
        receiveAtLeast(socket, reply, capacity, kFrameSize, &received, tail);
    }
    const std::int64_t elapsed = trace::reasonsOn() ? platform::monotonicMillis() - begin : 0;
    if (result != ReceiveResult::Complete) {
        link_.receiveFailed(result, elapsed, received);
        return false;
    }
    if (trace::on()) {
        trace::Line line(link_.traceInstance(), "reply");
        line.text("link", "frame").number("ms", elapsed).hex("hex", reply, received);
        if (received != kFrameSize) line.text("frame", received < kFrameSize ? "short" : "long");
    }
    // A frame reply carries no check bytes of its own: only its length tells an answer from
    // noise. A frame cut short may still have its tail on the way, and bytes beyond one frame
    // are something this request did not ask for; neither is trusted, and the next request must
    // not meet what is left of them.
    if (received == kFrameSize) return true;
    link_.fallOutOfStep();
    cause::note(FailKind::Garbled, "reply of %llu %s, not one frame",
                static_cast<unsigned long long>(received), received == 1 ? "byte" : "bytes");
    return false;
}

bool HwLayerEth::accessRegister(std::uint16_t rw, std::uint8_t page, std::uint16_t address,
                                std::uint16_t* value) {
    if (!link_.bringInStep()) return false;
    const Deadline deadline(kReplyTimeoutMs);
    // Only bytes that have arrived are examined, so the buffer needs no clearing.
    unsigned char reply[kReplyCapacity];
    if (!FrameWord::writes(rw)) {
        const std::uint16_t word = FrameWord::read(page, address);
        if (!sendRequest(word, 0, 0, deadline)) return false;
        if (!receiveFrameReply(reply, sizeof reply, deadline)) {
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
    return receiveFrameReply(reply, sizeof reply, deadline);
}

bool HwLayerEth::writeRegisterNoReply(std::uint8_t page, std::uint16_t address,
                                      const std::uint8_t* data) {
    if (!link_.bringInStep()) return false;
    const Deadline deadline(kReplyTimeoutMs);
    if (!sendRequest(FrameWord::write(page, address), data[0], data[1], deadline)) return false;
    // Whatever the instrument answers, if anything, is not read: the next request must not take it.
    link_.fallOutOfStep();
    return true;
}

}  // namespace qv
