// One opened instrument for the length of a qvctl command, and the words for what went wrong.
#pragma once

#include <optional>
#include <string>

#include "qvconnector.h"
#include "target_address.h"
#include "trace_log.h"

namespace qvctl {

// Thrown when an instrument operation fails; main prints the message and exits with code 1.
struct OperationError {
    std::string message;
};

// What every command gets besides its command line.
struct RunContext {
    TraceLog& trace;
    bool progress;  // may draw progress on standard error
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

    // Runs one library call; nullopt when it succeeded, else "<what> failed on <target>: <why
    // from the trace>".
    template <typename Call>
    std::optional<std::string> attempt(const std::string& what, Call call) const {
        const std::size_t mark = context_.trace.mark();
        if (call(instance_) != 0) return std::nullopt;
        return failure(what, mark);
    }

    // As attempt(), throwing OperationError on failure.
    template <typename Call>
    void check(const std::string& what, Call call) const {
        if (auto message = attempt(what, call)) throw OperationError{*message};
    }

    // The trace's events of this instance since a mark.
    std::vector<TraceEvent> eventsSince(std::size_t mark) const {
        return context_.trace.since(mark, number_);
    }
    std::size_t mark() const { return context_.trace.mark(); }

  private:
    std::string failure(const std::string& what, std::size_t mark) const;

    Target target_;
    RunContext& context_;
    ConnectorInstance* instance_ = nullptr;
    int number_ = 0;
    bool open_ = false;
};

// "127.1.2.3: port 6653 refused, port 7 timed out after 5.0 s" for a failed Ethernet open.
std::string describeOpenFailure(const std::string& address, const std::vector<TraceEvent>& events);

}  // namespace qvctl
