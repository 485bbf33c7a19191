#include "reply_script.h"

#include <algorithm>
#include <utility>

namespace qvtest {

void ReplyScript::queueAnswer(Bytes bytes, Millis due) {
    lastAnswerDue_ = std::max(due, lastAnswerDue_);
    model_->sendUnasked(std::move(bytes), lastAnswerDue_);
}

void ReplyScript::scriptReply(const Bytes& reply, int delayMs) {
    scripted_.push_back({reply, delayMs, {}, 0});
}

void ReplyScript::scriptSplitReply(const Bytes& first, const Bytes& second, int gapMs) {
    scripted_.push_back({first, 0, second, gapMs});
}

void ReplyScript::sendUnaskedBeforeNextWrite(const Bytes& report, int leadMs) {
    beforeNextWrite_ = Answer{report, leadMs, {}, 0};
}

void ReplyScript::sendUnasked(const Bytes& reply, Millis now) { queueAnswer(reply, now); }

bool ReplyScript::reportArrived(Millis now) {
    if (!beforeNextWrite_) return false;
    // Sent before the report arrived: the host may have it before the write completes.
    model_->sendUnasked(std::move(beforeNextWrite_->bytes), now - beforeNextWrite_->delayMs);
    beforeNextWrite_.reset();
    return true;
}

void ReplyScript::reportTaken(const Bytes& report, Millis now) {
    reports_.push_back(report);
    // A network write is taken without an answer; any other report is a request.
    if (qvsim::usb::kindOf(report) == qvsim::usb::ReportKind::NetworkWrite || scripted_.empty()) {
        return;
    }
    Answer answer = std::move(scripted_.front());
    scripted_.pop_front();
    const Millis due = now + answer.delayMs;
    queueAnswer(std::move(answer.bytes), due);
    if (answer.rest) queueAnswer(std::move(*answer.rest), due + answer.restGapMs);
}

}  // namespace qvtest
