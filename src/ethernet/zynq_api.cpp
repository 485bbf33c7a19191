#include "ethernet/zynq_api.h"

#include "diagnostics/call_cause.h"
#include "diagnostics/trace.h"
#include "ethernet/command_message.h"
#include "ethernet/link_io.h"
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

bool ZynqAPI::probeEncoding() {
    if (!link_.open()) return false;
    const std::int64_t begin = platform::monotonicMillis();
    const Deadline deadline(kProbeTimeoutMs);
    unsigned char reply[kReplyCapacity];
    std::size_t received = 0;
    ReceiveResult result = ReceiveResult::Failed;
    if (sendWithin(link_.socket(), kProbe, sizeof kProbe, deadline) == SendResult::Sent) {
        result = receiveAtLeast(link_.socket(), reply, sizeof reply, 1, &received, deadline,
                                link_.timedReceive());
    }
    const char* outcome = "silent";
    if (result == ReceiveResult::Complete) {
        textEncoding_ = reply[0] == kProbeTextAnswer ? 1 : 0;
        outcome = textEncoding_ != 0 ? "text" : "binary";
    } else {
        // An answer may still be on its way, or the connection is gone: either way the next
        // access reconnects first. The encoding already recorded stays.
        link_.fallOutOfStep();
        if (result == ReceiveResult::Closed) outcome = "closed";
    }
    if (trace::on()) {
        trace::Line(link_.traceInstance(), "probe")
            .text("result", outcome)
            .number("ms", platform::monotonicMillis() - begin);
    }
    return result == ReceiveResult::Complete && textEncoding_ != 0;
}

void ZynqAPI::reject(const unsigned char* reply, std::size_t length) {
    // A reply that is not the answer leaves the stream's position unknown.
    link_.fallOutOfStep();
    static const char kDigits[] = "0123456789abcdef";
    char hex[2 * kReadReplyBytes + 1];
    std::size_t shown = 0;
    for (; shown < length && shown < kReadReplyBytes; ++shown) {
        hex[2 * shown] = kDigits[reply[shown] >> 4];
        hex[2 * shown + 1] = kDigits[reply[shown] & 0xF];
    }
    hex[2 * shown] = '\0';
    cause::note(FailKind::Garbled, "reply failed its checks (%s)", hex);
    if (trace::on()) {
        trace::Line(link_.traceInstance(), "rejected")
            .text("link", "command")
            .hex("hex", reply, length);
    }
}

bool ZynqAPI::exchange(const unsigned char* message, std::size_t length, unsigned char* reply,
                       std::size_t capacity, std::size_t expected) {
    if (!link_.bringInStep()) return false;
    const Deadline deadline(kReplyTimeoutMs);
    if (!link_.sendRequest(message, length, deadline)) return false;
    // The clock is read for the trace and the reasons only: the deadline alone bounds the wait.
    const std::int64_t begin = trace::reasonsOn() ? platform::monotonicMillis() : 0;
    std::size_t received = 0;
    const ReceiveResult result = receiveAtLeast(link_.socket(), reply, capacity, expected,
                                                &received, deadline, link_.timedReceive());
    const std::int64_t elapsed = trace::reasonsOn() ? platform::monotonicMillis() - begin : 0;
    if (result != ReceiveResult::Complete) {
        link_.receiveFailed(result, elapsed, received);
        return false;
    }
    if (trace::on()) {
        trace::Line(link_.traceInstance(), "reply")
            .text("link", "command")
            .number("ms", elapsed)
            .hex("hex", reply, received);
    }
    // On a link in step the first bytes after the request are its answer; anything beyond them
    // is not, and must not meet the next request.
    if (received != expected) link_.fallOutOfStep();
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
