#include "ethernet/zynq_api.h"

#include "diagnostics/trace.h"
#include "ethernet/command_message.h"
#include "ethernet/ipv4_address.h"
#include "ethernet/link_io.h"
#include "ethernet/timed_connect.h"
#include "platform/clock.h"

namespace qv {
namespace {

constexpr std::size_t kReplyCapacity = 8192;
constexpr int kProbeTimeoutMs = 2000;
constexpr unsigned char kProbe[] = {'0', '1'};
constexpr unsigned char kProbeTextAnswer = 0x01;

// A write is answered by its kind and the marker, a read by its kind, the value and the marker.
constexpr std::size_t kWriteReplyBytes = 2;
constexpr std::size_t kReadReplyBytes = 4;

}  // namespace

ZynqAPI::~ZynqAPI() { close(); }

bool ZynqAPI::connect(const char* address) {
    open_ = false;
    inStep_ = true;
    if (!parseIpv4Address(address, &address_)) return false;
    open_ = timedConnect(address_, kCommandLinkVariant, sock_, kConnectTimeoutMs, traceInstance_) ==
            ConnectOutcome::Connected;
    return open_;
}

bool ZynqAPI::probeEncoding() {
    if (!open_) return false;
    const std::int64_t begin = platform::monotonicMillis();
    const Deadline deadline(kProbeTimeoutMs);
    unsigned char reply[kReplyCapacity];
    std::size_t received = 0;
    ReceiveResult result = ReceiveResult::Failed;
    if (sendWithin(sock_, kProbe, sizeof kProbe, deadline) == SendResult::Sent) {
        result = receiveAtLeast(sock_, reply, sizeof reply, 1, &received, deadline);
    }
    const char* outcome = "silent";
    if (result == ReceiveResult::Complete) {
        textEncoding_ = reply[0] == kProbeTextAnswer ? 1 : 0;
        outcome = textEncoding_ != 0 ? "text" : "binary";
    } else {
        // An answer may still be on its way, or the connection is gone: either way the next
        // access reconnects first. The encoding already recorded stays.
        inStep_ = false;
        if (result == ReceiveResult::Closed) outcome = "closed";
    }
    if (trace::on()) {
        trace::Line(traceInstance_, "probe")
            .text("result", outcome)
            .number("ms", platform::monotonicMillis() - begin);
    }
    return result == ReceiveResult::Complete && textEncoding_ != 0;
}

bool ZynqAPI::close() {
    const bool wasOpen = open_;
    open_ = false;
    inStep_ = true;
    if (sock_ == platform::kInvalidSocket) return false;
    const bool closed = platform::closeSocket(sock_);
    sock_ = platform::kInvalidSocket;
    if (trace::on()) trace::Line(traceInstance_, "close").text("link", "command");
    return closed && wasOpen;
}

bool ZynqAPI::bringInStep() {
    if (!open_) return false;
    if (inStep_) return true;
    const std::int64_t begin = platform::monotonicMillis();
    inStep_ = reconnectWithin(address_, kCommandLinkVariant, sock_, traceInstance_);
    if (trace::on()) {
        trace::Line(traceInstance_, "resync")
            .text("link", "command")
            .text("how", "reconnect")
            .text("result", inStep_ ? "ok" : "failed")
            .number("ms", platform::monotonicMillis() - begin);
    }
    return inStep_;
}

void ZynqAPI::reject(const unsigned char* reply, std::size_t length) {
    // A reply that is not the answer leaves the stream's position unknown.
    inStep_ = false;
    if (trace::on())
        trace::Line(traceInstance_, "rejected").text("link", "command").hex("hex", reply, length);
}

bool ZynqAPI::exchange(const unsigned char* message, std::size_t length, unsigned char* reply,
                       std::size_t capacity, std::size_t expected) {
    if (!bringInStep()) return false;
    // Bytes that arrived unasked (an instrument talking out of turn) must not answer this request.
    const std::size_t dropped = platform::discardPending(sock_);
    if (dropped > 0 && trace::on()) {
        trace::Line(traceInstance_, "discard").text("link", "command").number("bytes", dropped);
    }
    if (trace::on())
        trace::Line(traceInstance_, "request").text("link", "command").hex("hex", message, length);
    const Deadline deadline(kReplyTimeoutMs);
    if (sendWithin(sock_, message, length, deadline) != SendResult::Sent) {
        inStep_ = false;
        if (trace::on()) trace::Line(traceInstance_, "send-failed").text("link", "command");
        return false;
    }
    const std::int64_t begin = platform::monotonicMillis();
    std::size_t received = 0;
    const ReceiveResult result =
        receiveAtLeast(sock_, reply, capacity, expected, &received, deadline);
    if (result != ReceiveResult::Complete) {
        inStep_ = false;
        if (trace::on()) {
            if (result == ReceiveResult::Closed) {
                trace::Line(traceInstance_, "closed").text("link", "command");
            } else {
                trace::Line(traceInstance_, "timeout")
                    .text("link", "command")
                    .number("ms", platform::monotonicMillis() - begin)
                    .number("got", static_cast<long long>(received));
            }
        }
        return false;
    }
    if (trace::on()) {
        trace::Line(traceInstance_, "reply")
            .text("link", "command")
            .number("ms", platform::monotonicMillis() - begin)
            .hex("hex", reply, received);
    }
    // On a link in step the first bytes after the request are its answer; anything beyond them
    // is not, and must not meet the next request.
    if (received != expected) inStep_ = false;
    return true;
}

bool ZynqAPI::writeRegister(std::uint16_t word, std::uint16_t value) {
    unsigned char message[kCommandMessageCapacity];
    const std::size_t length = buildWriteMessage(textEncoding(), word, value, message);
    unsigned char reply[kReplyCapacity];
    if (!exchange(message, length, reply, sizeof reply, kWriteReplyBytes)) return false;
    if (reply[0] == kCommandWrite && reply[1] == kReplyMarker) return true;
    reject(reply, kWriteReplyBytes);
    return false;
}

bool ZynqAPI::readRegister(std::uint16_t word, std::uint16_t* value) {
    if (value == nullptr) return false;
    unsigned char message[kCommandMessageCapacity];
    const std::size_t length = buildReadMessage(textEncoding(), word, message);
    unsigned char reply[kReplyCapacity];
    if (!exchange(message, length, reply, sizeof reply, kReadReplyBytes)) return false;
    if (reply[0] != kCommandRead || reply[3] != kReplyMarker) {
        reject(reply, kReadReplyBytes);
        return false;
    }
    *value = static_cast<std::uint16_t>(reply[1] | (reply[2] << 8));
    return true;
}

}  // namespace qv
