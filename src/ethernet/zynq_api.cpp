#include "ethernet/zynq_api.h"

#include "ethernet/command_message.h"
#include "ethernet/reply_reader.h"
#include "ethernet/timed_connect.h"

namespace qv {
namespace {

constexpr std::size_t kReplyCapacity = 8192;
constexpr int kProbeTimeoutMs = 2000;
constexpr unsigned char kProbe[] = {'0', '1'};
constexpr unsigned char kProbeTextAnswer = 0x01;

// Bytes a reply must have for its check: kind and marker of a write, kind, value and marker of a
// read.
constexpr std::size_t kWriteReplyBytes = 2;
constexpr std::size_t kReadReplyBytes = 4;

}  // namespace

ZynqAPI::~ZynqAPI() { close(); }

bool ZynqAPI::connect(const char* address) {
    return timedConnect(address, kCommandLinkVariant, sock_);
}

bool ZynqAPI::probeEncoding() {
    if (platform::sendOnce(sock_, kProbe, sizeof kProbe) < 0) return false;
    if (platform::waitReadable(sock_, kProbeTimeoutMs) != platform::WaitResult::Ready) {
        return false;
    }
    unsigned char reply[kReplyCapacity];
    const long received = platform::receiveOnce(sock_, reply, sizeof reply);
    // An instrument that closed without answering has told us nothing: keep the encoding.
    if (received <= 0) return false;
    textEncoding_ = reply[0] == kProbeTextAnswer ? 1 : 0;
    return textEncoding_ != 0;
}

bool ZynqAPI::close() {
    if (sock_ == platform::kInvalidSocket) return false;
    const bool closed = platform::closeSocket(sock_);
    sock_ = platform::kInvalidSocket;
    return closed;
}

bool ZynqAPI::exchange(const unsigned char* message, std::size_t length, unsigned char* reply,
                       std::size_t needed) {
    if (sock_ == platform::kInvalidSocket) return false;
    // A late reply, or the tail of one that came in pieces, must not answer this request.
    platform::discardPending(sock_);
    if (platform::sendOnce(sock_, message, length) != static_cast<long>(length)) return false;
    std::size_t received = 0;
    return receiveReply(sock_, reply, kReplyCapacity, needed, &received);
}

bool ZynqAPI::writeRegister(std::uint16_t word, std::uint16_t value) {
    unsigned char message[kCommandMessageCapacity];
    const std::size_t length = buildWriteMessage(textEncoding(), word, value, message);
    unsigned char reply[kReplyCapacity];
    if (!exchange(message, length, reply, kWriteReplyBytes)) return false;
    return reply[0] == kCommandWrite && reply[1] == kReplyMarker;
}

bool ZynqAPI::readRegister(std::uint16_t word, std::uint16_t* value) {
    unsigned char message[kCommandMessageCapacity];
    const std::size_t length = buildReadMessage(textEncoding(), word, message);
    unsigned char reply[kReplyCapacity];
    if (!exchange(message, length, reply, kReadReplyBytes)) return false;
    if (reply[0] != kCommandRead || reply[3] != kReplyMarker) return false;
    *value = static_cast<std::uint16_t>(reply[1] | (reply[2] << 8));
    return true;
}

}  // namespace qv
