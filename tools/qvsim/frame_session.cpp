/*
 * Collects fixed 256-byte frames from the stream, checks their four header bytes, performs the
 * register access and answers with a frame of the same size. serveFrameConnection keeps the
 * receive position and the request count, while handleRequest serves one complete frame and
 * decides whether the connection goes on. A frame with another header is logged and skipped
 * without a reply and without being counted, so request numbers in fault rules refer to accepted
 * frames only.
 */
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

// The reply is a whole frame like the request.
constexpr std::size_t kReplySize = kRequestSize;

// Bits 14-11 of the register word.
int pageOf(std::uint16_t word) { return (word >> 11) & 0xF; }

// Word and value are read low byte first. Bytes 4 to 7 of 04 80 34 12 give word 0x8004, a write to
// page 0, and value 0x1234. The word goes to performAccess with the write bit still in it.
Outcome handleRequest(const std::array<std::uint8_t, kRequestSize>& request,
                      std::uint64_t connection, int connectionRequest, int fd,
                      SessionContext& context) {
    const std::string rx = "frame rx=" + hexBytes(request.data(), request.size());
    const std::uint16_t word = static_cast<std::uint16_t>(request[4] | request[5] << 8);
    const bool isWrite = (word & kWriteFlag) != 0;
    ActiveFaults faults = context.faultsFor(false, connection, connectionRequest, kReplySize);
    // Frame replies carry no kind byte or marker to corrupt.
    faults.badKind = false;
    // Cleared before the request is logged, so the line does not name faults that cannot act on a
    // frame.
    faults.badMarker = false;

    const std::uint16_t value = static_cast<std::uint16_t>(request[6] | request[7] << 8);
    const AccessResult access = performAccess(context.registers, isWrite, word, value);
    const bool bootLoaderWrite = isWrite && pageOf(word) == context.bootLoader.page;
    // The access has already been carried out at this point; only the reply is left out, and
    // faults such as a delay or close-after do not come into play.
    if (bootLoaderWrite && !context.bootLoader.answer) {
        context.traffic(rx + " " + access.description + " boot-loader no-reply");
        return Outcome::KeepOpen;
    }
    context.traffic(withFaults(rx + " " + access.description, faults));
    if (!access.applyLine.empty()) context.traffic(access.applyLine);

    // A write is acknowledged with the value written, a read with the value held.
    std::vector<std::uint8_t> reply(kReplySize, 0);
    // A reply value of 0x1234 gives f0 34 12 followed by 253 zero bytes.
    reply[0] = 0xF0;
    reply[1] = static_cast<std::uint8_t>(access.replyValue);
    reply[2] = static_cast<std::uint8_t>(access.replyValue >> 8);
    const auto logSent = [&context](const std::uint8_t* data, std::size_t length) {
        context.traffic("frame tx=" + hexBytes(data, length));
    };
    if (!sendReply(fd, reply, faults, context.stop, logSent)) return Outcome::Close;
    return faults.closeAfter ? Outcome::Close : Outcome::KeepOpen;
}

}  // namespace

void serveFrameConnection(int fd, std::uint64_t connection, SessionContext& context) {
    std::array<std::uint8_t, kRequestSize> request{};
    std::size_t filled = 0;
    int requestNumber = 0;
    for (;;) {
        // TCP may deliver a request in pieces, or several at once: collect exactly 256 bytes.
        const ReceiveResult got =
            receiveSome(fd, request.data() + filled, kRequestSize - filled, context.stop);
        if (got.status != ReceiveStatus::Data) {
            if (filled > 0) {
                context.notice("frame rx=" + hexBytes(request.data(), filled) +
                               " error=incomplete-request");
            }
            return;
        }
        // Each receive asks only for the rest of the current frame, so filled cannot pass 256 and
        // the next request stays in the socket. Pieces of 100 and 156 bytes make one frame. The
        // space asked for is never zero either, as recv would then return 0 and look like a closed
        // connection.
        filled += got.length;
        if (filled < kRequestSize) continue;
        filled = 0;

        // The whole 256 bytes are dropped, with no search for a header inside them; the next frame
        // starts at the byte that follows.
        if (std::memcmp(request.data(), kFrameCommand, sizeof kFrameCommand) != 0) {
            context.notice("frame rx=" + hexBytes(request.data(), request.size()) +
                           " error=bad-header no-reply");
            continue;
        }
        if (handleRequest(request, connection, ++requestNumber, fd, context) == Outcome::Close) {
            return;
        }
    }
}

}  // namespace qvsim
