#include "diagnostics/call_cause.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace qv {
namespace {

thread_local CallCause* currentCall = nullptr;

void copyText(char* out, std::size_t capacity, const char* text) {
    std::snprintf(out, capacity, "%s", text);
}

}  // namespace

const char* failKindName(FailKind kind) {
    switch (kind) {
        case FailKind::Timeout:
            return "timeout";
        case FailKind::Unreachable:
            return "unreachable";
        case FailKind::Closed:
            return "closed";
        case FailKind::Garbled:
            return "garbled";
        case FailKind::Usb:
            return "usb";
        case FailKind::Address:
            return "address";
        case FailKind::Busy:
            return "busy";
        case FailKind::NotOpen:
            return "not-open";
        case FailKind::Unsupported:
            break;
        case FailKind::Argument:
            return "argument";
        case FailKind::Denied:
            return "denied";
        case FailKind::InUse:
            return "in-use";
    }
    return "unsupported";
}

void CallCause::note(FailKind kind, const char* reason) {
    if (known_) return;
    known_ = true;
    kind_ = kind;
    copyText(reason_, sizeof reason_, reason);
}

void CallCause::noteAttempt(const char* part, FailKind failedKind) {
    copyText(lastAttempt_, sizeof lastAttempt_, part);
    lastAttemptKind_ = failedKind;
    if (failedKind == FailKind::Timeout) anyAttemptTimedOut_ = true;
    const int written =
        std::snprintf(attempts_ + attemptsLength_, sizeof attempts_ - attemptsLength_, "%s%s",
                      attemptsLength_ > 0 ? ", " : "", part);
    // snprintf returns the length the text would have had, not what was stored. With 250
    // characters held, adding ", " and a part of 10 gives 262, which is pulled back to 255, the
    // terminator's place. Later parts then have room for the terminator alone and change nothing.
    if (written > 0) {
        attemptsLength_ += static_cast<std::size_t>(written);
        if (attemptsLength_ >= sizeof attempts_) attemptsLength_ = sizeof attempts_ - 1;
    }
}

void CallCause::noteOpenFailed() {
    if (attemptsLength_ == 0) return;  // no attempt was made: whatever stopped it has said why
    // An open that timed out somewhere is a time-out; one refused or unreachable everywhere is not.
    note(anyAttemptTimedOut_ ? FailKind::Timeout : FailKind::Unreachable, attempts_);
}

void CallCause::noteReconnectFailed() {
    if (lastAttempt_[0] == '\0') {
        // The bound ran out before any attempt.
        note(FailKind::Timeout, "reconnect failed");
        return;
    }
    char reason[kReasonCapacity];
    std::snprintf(reason, sizeof reason, "reconnect failed, %s", lastAttempt_);
    note(lastAttemptKind_, reason);
}

void CallCause::describe(long long totalMs, char* out, std::size_t capacity) const {
    std::size_t length = 0;
    const auto add = [&](const char* format, auto... values) {
        if (length >= capacity) return;
        const int written = std::snprintf(out + length, capacity - length, format, values...);
        if (written > 0) length += static_cast<std::size_t>(written);
    };
    add("%s", reason_);
    if (requests_ + reconnects_ <= 1) return;
    // One part per thing waited on, after "; " and then ", ".
    const char* separator = "; ";
    const unsigned failed = requests_ - succeeded_;
    if (failed > 0) {
        add("%s%u %s failed", separator, failed, failed == 1 ? "request" : "requests");
        separator = ", ";
    }
    if (succeeded_ > 0) {
        add("%s%u %s", separator, succeeded_,
            failed > 0        ? "succeeded"
            : succeeded_ == 1 ? "request succeeded"
                              : "requests succeeded");
        separator = ", ";
    }
    if (reconnects_ > 0) {
        add("%s%u %s", separator, reconnects_, reconnects_ == 1 ? "reconnect" : "reconnects");
    }
    char total[24];
    cause::formatAfter(totalMs, total, sizeof total);
    add(": %s in all", total);
}

namespace cause {

// Saving the previous pointer lets scopes nest: the destructor puts the outer call's record back,
// or null.
CallScope::CallScope(CallCause& record) : outer_(currentCall) { currentCall = &record; }

CallScope::~CallScope() { currentCall = outer_; }

CallCause* current() { return currentCall; }

void note(FailKind kind, const char* format, ...) {
    CallCause* record = currentCall;
    // Tested before formatting, since a later cause would be dropped anyway.
    if (record == nullptr || record->known()) return;
    char reason[CallCause::kReasonCapacity];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    record->note(kind, reason);
}

void formatAfter(long long ms, char* out, std::size_t capacity) {
    // Rounds to the nearest tenth: 4960 ms gives 50 tenths, written "5.0 s".
    const long long tenths = (ms + 50) / 100;
    std::snprintf(out, capacity, "%lld.%lld s", tenths / 10, tenths % 10);
}

void formatWithin(long long ms, char* out, std::size_t capacity) {
    // From 950 ms the tenths would round up to 1.0, so whole seconds take over: 949 gives "0.9 s",
    // 950 gives "1 s" and 1500 gives "2 s".
    if (ms >= 950) {
        std::snprintf(out, capacity, "%lld s", (ms + 500) / 1000);
        return;
    }
    formatAfter(ms, out, capacity);
}

}  // namespace cause
}  // namespace qv
