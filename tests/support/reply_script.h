// What a USB test scripts its emulated instrument to send, over qvsim's USB instrument model:
// whichever carrier takes the transfers (the umockdev bus on Linux, the driver's named pipe
// under Wine) says when a report arrives and when it is taken, and the script queues its answers
// on the model's IN endpoint, whose packet queue and timing decide when the host gets them.
//
// It keeps every report taken and answers each request (a report that is not a network write)
// with the next scripted reply, in order, at once or after a delay. Not locked: the carrier's
// lock guards it with the model.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "usb_firmware.h"
#include "usb_instrument.h"

namespace qvtest {

using Bytes = std::vector<std::uint8_t>;

// The model's own firmware answers nothing: the replies are the test's script.
class SilentFirmware : public qvsim::usb::UsbFirmware {
  public:
    std::optional<Bytes> answer(const Bytes&) override { return std::nullopt; }
};

class ReplyScript {
  public:
    using Millis = qvsim::usb::Millis;

    // The model the answers go to, the carrier's; set before the first report arrives.
    void attach(qvsim::usb::UsbInstrument& model) { model_ = &model; }

    // The next request is answered with `reply`, `delayMs` after it arrived. A request with no
    // scripted reply goes unanswered. Answers go out in order: one due earlier than an answer
    // before it waits behind that one.
    void scriptReply(const Bytes& reply, int delayMs);
    // The next request is answered in two reports, `first` at once and `second` `gapMs` later.
    void scriptSplitReply(const Bytes& first, const Bytes& second, int gapMs);
    // Just before the next report arrives, `report` is sent unasked, due `leadMs` before it.
    void sendUnaskedBeforeNextWrite(const Bytes& report, int leadMs);
    // `reply` is sent at `now`, whatever was asked, behind any answer owed before it.
    void sendUnasked(const Bytes& reply, Millis now);

    // The carrier's events: a report reached the OUT endpoint at `now` (true: a packet that
    // crossed it was queued, which may reach the host first), and its write completed.
    bool reportArrived(Millis now);
    void reportTaken(const Bytes& report, Millis now);

    // Every report taken, in order.
    const std::vector<Bytes>& reports() const { return reports_; }

  private:
    struct Answer {
        Bytes bytes;
        int delayMs = 0;  // after the request; for a stray before the next write, the lead
        // A scripted reply sent in two: the second report, this long after the first.
        std::optional<Bytes> rest;
        int restGapMs = 0;
    };
    // The model sends `bytes` at `due` or, behind a reply owed before it, as soon as that one
    // is out: the instrument answers its requests in order.
    void queueAnswer(Bytes bytes, Millis due);

    qvsim::usb::UsbInstrument* model_ = nullptr;
    std::optional<Answer> beforeNextWrite_;
    std::deque<Answer> scripted_;
    Millis lastAnswerDue_ = 0;  // when the latest answer queued goes out
    std::vector<Bytes> reports_;
};

}  // namespace qvtest
