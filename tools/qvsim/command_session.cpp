/*
 * Runs one command-port connection as a receive loop: bytes are appended to a buffer, whole
 * messages are cut off its front and answered in order of arrival, and an unfinished tail waits
 * for the next receive. Bytes that start no message are gathered apart and logged as a run. For a
 * register request the faults are looked up first, then the registers are accessed, the request is
 * logged and the reply is sent. The access therefore takes place even when a fault withholds the
 * reply.
 */
#include "command_session.h"

#include <vector>

#include "command_parser.h"
#include "connection_io.h"
#include "hex.h"
#include "register_access.h"

namespace qvsim {
namespace {

constexpr std::uint8_t kReplyMarker = 0xBA;
constexpr std::uint8_t kWriteKind = 0x02;
constexpr std::uint8_t kReadKind = 0x03;

class CommandSession {
  public:
    CommandSession(int fd, std::uint64_t connection, SessionContext& context)
        : fd_(fd), connection_(connection), context_(context) {}

    void run() {
        std::uint8_t chunk[4096];
        for (;;) {
            const ReceiveResult got = receiveSome(fd_, chunk, sizeof chunk, context_.stop);
            if (got.status != ReceiveStatus::Data) break;
            // A receive can end in the middle of a message, so the chunk is added to what is
            // already waiting and never parsed alone.
            buffered_.insert(buffered_.end(), chunk, chunk + got.length);
            if (!drainMessages()) break;
        }
        reportDropped();
        if (!buffered_.empty()) {
            context_.notice("command rx=" + hexBytes(buffered_.data(), buffered_.size()) +
                            " error=incomplete-message");
        }
    }

  private:
    // Handles every complete message at the front of the buffer. False when the connection
    // is to be closed.
    bool drainMessages() {
        // Handled bytes are only counted in the loop and erased once after it, so raw stays valid
        // while a message is handled. With 03 04 80 02 04 buffered, the read takes three bytes,
        // the started write needs more, and 02 04 stays for the next receive.
        std::size_t offset = 0;
        bool keepOpen = true;
        while (keepOpen && offset < buffered_.size()) {
            const CommandMessage message =
                parseCommandMessage(buffered_.data() + offset, buffered_.size() - offset);
            if (message.kind == CommandMessage::Kind::NeedMore) break;
            const std::uint8_t* raw = buffered_.data() + offset;
            if (message.kind == CommandMessage::Kind::Garbage) {
                dropped_.push_back(*raw);
            } else {
                // Flushed before the message is handled, so the log keeps the order in which the
                // bytes arrived.
                reportDropped();
                keepOpen = handle(message, raw);
            }
            // Also advances past a message that ends the connection, so run() does not report that
            // message as incomplete.
            offset += message.length;
        }
        buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<long>(offset));
        reportDropped();
        return keepOpen;
    }

    bool handle(const CommandMessage& message, const std::uint8_t* raw) {
        const std::string rx = hexBytes(raw, message.length);
        if (message.kind == CommandMessage::Kind::Probe) return answerProbe(rx);

        const bool isWrite = message.kind == CommandMessage::Kind::Write;
        // Incremented before use, so the first register request is number 1. The last argument
        // matches the length of the reply built below, 2 bytes for a write and 4 for a read; keep
        // the two in step.
        const ActiveFaults faults =
            context_.faultsFor(true, connection_, ++requestNumber_, isWrite ? 2 : 4);
        const AccessResult access =
            performAccess(context_.registers, isWrite, message.word, message.value);
        context_.traffic(withFaults(
            "command rx=" + rx + (message.text ? " text " : " binary ") + access.description,
            faults));
        if (!access.applyLine.empty()) context_.traffic(access.applyLine);

        std::vector<std::uint8_t> reply;
        if (isWrite) {
            reply = {kWriteKind, kReplyMarker};
        } else {
            // The value goes out low byte first: 0x8004 is sent as 03 04 80 ba.
            reply = {kReadKind, static_cast<std::uint8_t>(access.replyValue),
                     static_cast<std::uint8_t>(access.replyValue >> 8), kReplyMarker};
        }
        const auto logSent = [this](const std::uint8_t* data, std::size_t length) {
            context_.traffic("command tx=" + hexBytes(data, length));
        };
        // A silent fault still returns true here and leaves the connection open; false means a
        // failed send, a close instead of a reply, or a stop.
        if (!sendReply(fd_, reply, faults, context_.stop, logSent)) return false;
        return !faults.closeAfter;
    }

    // The probe is answered by --encoding alone; faults and the request count leave it alone.
    bool answerProbe(const std::string& rx) {
        if (context_.probeAnswer == ProbeAnswer::None) {
            context_.traffic("probe rx=" + rx + " reply=none");
            return true;
        }
        const std::uint8_t answer = context_.probeAnswer == ProbeAnswer::Text ? 0x01 : 0x00;
        context_.traffic("probe rx=" + rx + " reply=" + hexBytes(&answer, 1));
        return sendAll(fd_, &answer, 1);
    }

    // Consecutive bytes that started no message are reported in one line.
    void reportDropped() {
        if (dropped_.empty()) return;
        context_.notice("command rx=" + hexBytes(dropped_.data(), dropped_.size()) +
                        " error=unparseable dropped=" + std::to_string(dropped_.size()));
        dropped_.clear();
    }

    const int fd_;
    const std::uint64_t connection_;
    SessionContext& context_;
    std::vector<std::uint8_t> buffered_;
    std::vector<std::uint8_t> dropped_;
    int requestNumber_ = 0;
};

}  // namespace

void serveCommandConnection(int fd, std::uint64_t connection, SessionContext& context) {
    CommandSession(fd, connection, context).run();
}

}  // namespace qvsim
