// Why an export call failed. The record lives on the stack of the export's wrapper for the
// length of the call; the link or transfer that fails notes its cause into the record of the
// call under way on its thread, and the wrapper writes it as the call's `fail` trace line. No
// instance holds a cause, so a call that finds its instance busy never reads another thread's.
#pragma once

#include <cstddef>

namespace qv {

// The kinds a `fail` line names (docs/trace.md).
enum class FailKind {
    Timeout,
    Unreachable,
    Closed,
    Garbled,
    Usb,
    Address,
    Busy,
    NotOpen,
    Unsupported,
    Argument,
    Denied,  // the user may not open the instrument's device
    InUse,   // another program, or another open in this one, holds the instrument
};

const char* failKindName(FailKind kind);

class CallCause {
  public:
    static constexpr std::size_t kReasonCapacity = 256;

    CallCause() {
        reason_[0] = '\0';
        attempts_[0] = '\0';
        lastAttempt_[0] = '\0';
    }

    bool known() const { return known_; }
    FailKind kind() const { return kind_; }
    const char* reason() const { return reason_; }

    // Keeps the first cause of a call: what fails after it is its consequence.
    void note(FailKind kind, const char* reason);

    // One connection attempt's part ("port 6653 refused"); `failedKind` is the kind it stands
    // for when it is why the call failed.
    void noteAttempt(const char* part, FailKind failedKind);
    // The open failed: its reason is every attempt's part, in order.
    void noteOpenFailed();
    // A link out of step could not be reconnected: the reason ends in the last attempt's part.
    void noteReconnectFailed();

    // What the call waited on, for its account in the reason: requests sent, those that
    // succeeded, and reconnects made.
    void countRequest() { ++requests_; }
    void countSucceeded() { ++succeeded_; }
    void countReconnect() { ++reconnects_; }
    unsigned requests() const { return requests_; }

    // The reason, and when the call waited on more than the one thing its first cause names (a
    // second request, a reconnect), what it waited on and how long it took in all: "no reply
    // within 2 s; 2 requests failed, 1 reconnect: 4.0 s in all".
    void describe(long long totalMs, char* out, std::size_t capacity) const;

  private:
    bool known_ = false;
    FailKind kind_ = FailKind::Unsupported;
    char reason_[kReasonCapacity];
    char attempts_[kReasonCapacity];  // every attempt's part, joined by ", "
    std::size_t attemptsLength_ = 0;
    bool anyAttemptTimedOut_ = false;
    char lastAttempt_[64];
    FailKind lastAttemptKind_ = FailKind::Timeout;
    unsigned requests_ = 0;
    unsigned succeeded_ = 0;
    unsigned reconnects_ = 0;
};

namespace cause {

// Makes `record` the record of the call under way on this thread while the scope lasts.
class CallScope {
  public:
    explicit CallScope(CallCause& record);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

  private:
    CallCause* outer_;
};

// The record of the call under way on this thread, or null outside an export call.
CallCause* current();

// Notes a cause (printf-style) into the current call's record; nothing outside a call.
void note(FailKind kind, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Reasons say times as docs/trace.md fixes them, from whole milliseconds.
// "5.0 s": after a measured time, in tenths.
void formatAfter(long long ms, char* out, std::size_t capacity);
// "2 s" from 950 ms on, tenths below: within a bound.
void formatWithin(long long ms, char* out, std::size_t capacity);

}  // namespace cause
}  // namespace qv
