// One opened instrument for the length of a qvctl command, and the words for what went wrong.
#pragma once

#include <optional>
#include <string>

#include "qvconnector.h"
#include "target_address.h"
#include "trace_log.h"

namespace qvctl {

// A failed operation: what failed where ("reading the netmask failed on 192.168.1.9: no reply
// within 2 s") and the reason alone, as docs/trace.md words it.
struct Failure {
    std::string message;
    Reason reason;
};

// Thrown when an instrument operation fails; main prints the message (or, with --json, the
// failure as JSON) and exits with code 1.
struct OperationError {
    Failure failure;
};

// A failure that the trace does not tell, such as one found by qvctl itself.
Failure plainFailure(const std::string& message, const std::string& kind);

// What every command gets besides its command line.
struct RunContext {
    TraceLog& trace;
    bool progress;           // may draw progress on standard error
    bool abandoned = false;  // a call left running past its time limit (scan)
};

// The type of the USB instrument at the target's position: the one given, or the one the
// library lists there. Throws OperationError when there is none.
std::int32_t usbTypeFor(const Target& target);

class InstrumentSession {
  public:
    // Creates an instance for the target and opens it; throws OperationError, saying what was
    // tried and how it ended, when that fails.
    InstrumentSession(const Target& target, RunContext& context);
    ~InstrumentSession();
    InstrumentSession(const InstrumentSession&) = delete;
    InstrumentSession& operator=(const InstrumentSession&) = delete;

    ConnectorInstance* get() const { return instance_; }
    const Target& target() const { return target_; }
    bool isEthernet() const { return !target_.usb; }
    int traceNumber() const { return number_; }

    // Runs one library call; nullopt when it succeeded, else "<what> failed on <target>: <reason
    // from the trace>".
    template <typename Call>
    std::optional<Failure> attempt(const std::string& what, Call call) const {
        const std::size_t mark = context_.trace.mark();
        if (call(instance_) != 0) return std::nullopt;
        return failure(what, mark);
    }

    // As attempt(), throwing OperationError on failure.
    template <typename Call>
    void check(const std::string& what, Call call) const {
        if (auto failed = attempt(what, call)) throw OperationError{*failed};
    }

    // The trace's events of this instance since a mark.
    std::vector<TraceEvent> eventsSince(std::size_t mark) const {
        return context_.trace.since(mark, number_);
    }
    std::size_t mark() const { return context_.trace.mark(); }

  private:
    Failure failure(const std::string& what, std::size_t mark) const;

    Target target_;
    RunContext& context_;
    ConnectorInstance* instance_ = nullptr;
    int number_ = 0;
    bool open_ = false;
};

}  // namespace qvctl
