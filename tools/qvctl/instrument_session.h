// One opened instrument for the length of a qvctl command, and the words for what went wrong.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <qvconnector.h>
#include "call_runner.h"
#include "target_address.h"
#include "trace_log.h"

namespace qvctl {

class UsbMacMap;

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

// The instrument type at each USB position (0: none), as qvconnector_getQVDevices lists them.
using UsbListing = std::array<std::int32_t, QVCONNECTOR_USB_SLOTS>;

// Lists the USB positions without opening any; throws OperationError when that fails.
UsbListing listUsbPositions();

// The target of a listed USB position: usb:N with the type the listing gave.
Target usbTargetAt(std::uint32_t position, std::int32_t type);

// The reason of a call that qvctl stopped waiting for: "no answer within 300 ms (qvctl
// --timeout)", of kind timeout.
Reason limitReason(int limitMs);

// What every command gets besides its command line.
struct RunContext {
    TraceLog& trace;
    bool progress;                   // may draw progress on standard error
    std::optional<int> callLimitMs;  // --timeout: the longest to wait for one library call
    bool abandoned = false;          // a call left running past a time limit
    // Where a usb:mac= target's position is looked up: a map kept across sessions (serve), or,
    // when null, every listed position read anew.
    UsbMacMap* usbMacs = nullptr;
};

// The type of the USB instrument at the target's position: the one given, or the one the
// library lists there. Throws OperationError when there is none.
std::int32_t usbTypeFor(const Target& target);

// For a call that gives nothing back.
struct NoOutput {};

// The value area of a register access. Over USB the library answers with a 20-byte reply written
// into it, so the area always has room for that; over Ethernet only its first word is used.
struct RegisterArea {
    std::uint16_t words[10] = {};
};

class InstrumentSession {
  public:
    // Creates an instance for the target and opens it; throws OperationError, saying what was
    // tried and how it ended, when that fails. A usb:mac= target is first found (when it has not
    // been yet), and once open must report its MAC again, or the open fails.
    InstrumentSession(const Target& target, RunContext& context);
    ~InstrumentSession();
    InstrumentSession(const InstrumentSession&) = delete;
    InstrumentSession& operator=(const InstrumentSession&) = delete;

    const Target& target() const { return target_; }
    bool isEthernet() const { return !target_.usb; }

    // Runs one library call, call(instance, output) -> QvBool, within --timeout; nullopt when it
    // succeeded (the output then in *out), else "<what> failed on <target>: <reason>". The call
    // is copied and may outlive this one when it is left running: it captures by value.
    template <typename Output = NoOutput, typename Call>
    std::optional<Failure> attempt(const std::string& what, Call call, Output* out = nullptr) {
        struct Result {
            Output output{};
            bool ok = false;
            std::size_t mark = 0;
        };
        auto result = std::make_shared<Result>();
        ConnectorInstance* instance = instance_;
        TraceLog* trace = &context_.trace;
        const bool finished = runner_->run([result, instance, trace, call]() mutable {
            result->mark = trace->mark();
            result->ok = call(instance, result->output) != 0;
        });
        if (!finished) return limitFailure(what);
        if (result->ok) {
            if (out != nullptr) *out = result->output;
            return std::nullopt;
        }
        return failure(what, result->mark);
    }

    // Reads one word through a library reader, reader(instance, &word) -> QvBool: the word, or
    // nullopt with the failure in *failure (a failure already there is kept).
    template <typename Word>
    std::optional<Word> read(const std::string& what, QvBool (*reader)(ConnectorInstance*, Word*),
                             std::optional<Failure>* failure) {
        Word word = 0;
        auto failed = attempt(
            what,
            [reader](ConnectorInstance* instance, Word& output) {
                return reader(instance, &output);
            },
            &word);
        if (!failed) return word;
        if (!*failure) *failure = std::move(failed);
        return std::nullopt;
    }

    // As attempt(), throwing OperationError on failure.
    template <typename Output = NoOutput, typename Call>
    void check(const std::string& what, Call call, Output* out = nullptr) {
        if (auto failed = attempt(what, call, out)) throw OperationError{*failed};
    }

    // The trace's events of this instance since a mark.
    std::vector<TraceEvent> eventsSince(std::size_t mark) const {
        return context_.trace.since(mark, number_);
    }
    std::size_t mark() const { return context_.trace.mark(); }

  private:
    // After the open of a usb:mac= target: the MAC read again, and the session given up when it
    // cannot be read or differs.
    void checkUsbMac();
    Failure failure(const std::string& what, std::size_t mark) const;
    Failure limitFailure(const std::string& what);
    // Destroys the instance (closing it first when open) after any call still running on it.
    void release();

    Target target_;
    RunContext& context_;
    std::unique_ptr<CallRunner> runner_;
    ConnectorInstance* instance_ = nullptr;
    int number_ = 0;
    bool open_ = false;
};

}  // namespace qvctl
