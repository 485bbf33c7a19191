#include "frame_session.h"

#include <array>
#include <cstring>

#include "connection_io.h"
#include "hex.h"
#include "register_access.h"

namespace qvsim {
namespace {

constexpr std::size_t kRequestSize = 256;
constexpr std::uint8_t kFrameCommand[4] = {0xF0, 0x00, 0x00, 0x00};
constexpr std::uint16_t kWriteFlag = 0x8000;

enum class Outcome { KeepOpen, Close };

Outcome handleRequest(const std::array<std::uint8_t, kRequestSize>& request, int requestNumber,
                      int fd, SessionContext& context) {
    const std::string rx = "frame rx=" + hexBytes(request.data(), request.size());
    const std::uint16_t word = static_cast<std::uint16_t>(request[4] | request[5] << 8);
    const bool isWrite = (word & kWriteFlag) != 0;
    ActiveFaults faults = context.faults.forRequest(requestNumber);
    // Frame replies carry no kind byte or marker to corrupt.
    faults.badKind = false;
    faults.badMarker = false;

    const std::uint16_t value = static_cast<std::uint16_t>(request[6] | request[7] << 8);
    const AccessResult access = performAccess(context.registers, isWrite, word, value);
    context.log.traffic(withFaults(rx + " " + access.description, faults));
    if (!access.applyLine.empty()) context.log.traffic(access.applyLine);

    // The reply is a whole frame like the request: a write is acknowledged with the value
    // written, a read with the value held.
    std::vector<std::uint8_t> reply(kRequestSize, 0);
    reply[0] = 0xF0;
    reply[1] = static_cast<std::uint8_t>(access.replyValue);
    reply[2] = static_cast<std::uint8_t>(access.replyValue >> 8);
    if (!sendReply(fd, reply, faults, context.stop)) return Outcome::Close;
    return faults.closeAfter ? Outcome::Close : Outcome::KeepOpen;
}

}  // namespace

void serveFrameConnection(int fd, SessionContext& context) {
    std::array<std::uint8_t, kRequestSize> request{};
    std::size_t filled = 0;
    for (;;) {
        // TCP may deliver a request in pieces, or several at once: collect exactly 256 bytes.
        const ReceiveResult got =
            receiveSome(fd, request.data() + filled, kRequestSize - filled, context.stop);
        if (got.status != ReceiveStatus::Data) {
            if (filled > 0) {
                context.log.notice("frame rx=" + hexBytes(request.data(), filled) +
                                   " error=incomplete-request");
            }
            return;
        }
        filled += got.length;
        if (filled < kRequestSize) continue;
        filled = 0;

        if (std::memcmp(request.data(), kFrameCommand, sizeof kFrameCommand) != 0) {
            context.log.notice("frame rx=" + hexBytes(request.data(), request.size()) +
                               " error=bad-header no-reply");
            continue;
        }
        if (handleRequest(request, ++context.requestCount, fd, context) == Outcome::Close) return;
    }
}

}  // namespace qvsim
