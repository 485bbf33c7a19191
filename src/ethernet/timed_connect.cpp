/*
 * Makes TCP connections within a time limit, either in one attempt or in repeated ones while the
 * other end refuses. timedConnect closes the socket the caller still holds, runs one attempt and
 * leaves the handle either connected or invalid; reconnectWithin calls it in a loop under one
 * overall deadline. The handle is the caller's own variable, passed by reference all the way down.
 * Each attempt is noted in the current call's record, if there is one, and traced when tracing is
 * on.
 */
#include "ethernet/timed_connect.h"

#include <cstdio>

#include "diagnostics/call_cause.h"
#include "diagnostics/trace.h"
#include "platform/clock.h"
#include "platform/deadline.h"

namespace qv {
namespace {

const char* outcomeName(ConnectOutcome outcome) {
    switch (outcome) {
        case ConnectOutcome::Connected:
            return "connected";
        case ConnectOutcome::Refused:
            return "refused";
        case ConnectOutcome::TimedOut:
            return "timeout";
        case ConnectOutcome::Failed:
            break;
    }
    return "failed";
}

// Returns on failure without closing what it opened; timedConnect does that, so a caller of this
// function must check the handle after every outcome but Connected.
ConnectOutcome attempt(std::uint32_t hostOrderAddress, const ConnectVariant& variant,
                       platform::SocketHandle& socket, int timeoutMs) {
    const bool started = platform::startSocketLibrary();
    // Unless the variant treats a startup error as fatal, the attempt goes on and opening the
    // socket decides.
    if (!started && variant.failOnStartupError) return ConnectOutcome::Failed;

    socket = platform::openStreamSocket(variant.protocolNumber);
    // The first test looks at the low 32 bits as a signed number, so any handle with bit 31 set
    // counts as failed, not just the invalid value.
    const bool socketFailed = variant.negativeIsFailure ? static_cast<std::int32_t>(socket) < 0
                                                        : socket == platform::kInvalidSocket;
    if (socketFailed) return ConnectOutcome::Failed;
    if (variant.bindLocal && !platform::bindToAnyLocalAddress(socket)) {
        return ConnectOutcome::Failed;
    }
    // The socket stays non-blocking for its whole life: every later send and receive is bounded
    // by a wait with a time limit, never by the kernel's own.
    if (!platform::setNonBlocking(socket, true)) return ConnectOutcome::Failed;
    // A connect may be settled at once; only InProgress goes on to the wait below, which is where
    // timeoutMs applies.
    switch (platform::startConnect(socket, hostOrderAddress, variant.port)) {
        case platform::ConnectStart::Connected:
            return ConnectOutcome::Connected;
        case platform::ConnectStart::Refused:
            return ConnectOutcome::Refused;
        case platform::ConnectStart::Failed:
            return ConnectOutcome::Failed;
        case platform::ConnectStart::InProgress:
            break;
    }
    switch (platform::waitConnected(socket, timeoutMs)) {
        case platform::ConnectWait::Connected:
            return ConnectOutcome::Connected;
        case platform::ConnectWait::Refused:
            return ConnectOutcome::Refused;
        case platform::ConnectWait::TimedOut:
            return ConnectOutcome::TimedOut;
        case platform::ConnectWait::Failed:
            break;
    }
    return ConnectOutcome::Failed;
}

// The attempt's part of a failed call's reason, in the words of docs/trace.md.
void noteAttempt(ConnectOutcome outcome, std::uint16_t port, long long ms) {
    CallCause* record = cause::current();
    if (record == nullptr) return;
    // Large enough for the longest text: "port 65535 timed out after " is 27 characters and the
    // formatted time at most 23, so 50 and the terminator.
    char part[64];
    switch (outcome) {
        case ConnectOutcome::Connected:
            std::snprintf(part, sizeof part, "port %u connected", static_cast<unsigned>(port));
            record->noteAttempt(part, FailKind::Unreachable);
            return;
        case ConnectOutcome::Refused:
            std::snprintf(part, sizeof part, "port %u refused", static_cast<unsigned>(port));
            record->noteAttempt(part, FailKind::Unreachable);
            return;
        case ConnectOutcome::TimedOut: {
            char after[24];
            cause::formatAfter(ms, after, sizeof after);
            std::snprintf(part, sizeof part, "port %u timed out after %s",
                          static_cast<unsigned>(port), after);
            record->noteAttempt(part, FailKind::Timeout);
            return;
        }
        case ConnectOutcome::Failed:
            break;
    }
    std::snprintf(part, sizeof part, "port %u unreachable", static_cast<unsigned>(port));
    record->noteAttempt(part, FailKind::Unreachable);
}

void traceAddress(trace::Line& line, std::uint32_t address) {
    char text[16];
    int length = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned octet = (address >> shift) & 0xFF;
        char digits[3];
        int count = 0;
        // Digits come out last first (192 gives 2, 9, 1) and are copied back in reverse. The body
        // runs at least once, so a zero octet still prints as "0".
        do {
            digits[count++] = static_cast<char>('0' + octet % 10);
            octet /= 10;
        } while (octet != 0);
        while (count > 0) text[length++] = digits[--count];
        if (shift > 0) text[length++] = '.';
    }
    text[length] = '\0';
    line.text("addr", text);
}

}  // namespace

ConnectOutcome timedConnect(std::uint32_t hostOrderAddress, const ConnectVariant& variant,
                            platform::SocketHandle& socket, int timeoutMs, int traceInstance) {
    // Must come before the attempt, which overwrites the handle and would leak the old socket.
    if (socket != platform::kInvalidSocket) {
        platform::closeSocket(socket);
        socket = platform::kInvalidSocket;
    }
    const std::int64_t begin = platform::monotonicMillis();
    const ConnectOutcome outcome = attempt(hostOrderAddress, variant, socket, timeoutMs);
    if (outcome != ConnectOutcome::Connected && socket != platform::kInvalidSocket) {
        // A failed attempt's socket would otherwise stay half-connected until the next open.
        platform::closeSocket(socket);
        socket = platform::kInvalidSocket;
    }
    const std::int64_t elapsed = platform::monotonicMillis() - begin;
    noteAttempt(outcome, variant.port, elapsed);
    if (trace::on()) {
        trace::Line line(traceInstance, "connect");
        traceAddress(line, hostOrderAddress);
        line.number("port", variant.port)
            .text("result", outcomeName(outcome))
            .number("ms", elapsed);
    }
    return outcome;
}

bool reconnectWithin(std::uint32_t hostOrderAddress, const ConnectVariant& variant,
                     platform::SocketHandle& socket, int traceInstance) {
    const Deadline deadline(kResyncTimeoutMs);
    // The pause doubles after each refusal up to a ceiling: 10, 20, 40, 80, 160, then 200 ms.
    int pauseMs = 10;
    for (;;) {
        const int left = deadline.remainingMs();
        if (left == 0) break;
        // Each attempt may use all the time that is left, not a fixed share of it.
        const ConnectOutcome outcome =
            timedConnect(hostOrderAddress, variant, socket, left, traceInstance);
        if (outcome == ConnectOutcome::Connected) return true;
        // Only a refusal is worth another try, since it comes back quickly; a time-out or other
        // failure ends the loop.
        if (outcome != ConnectOutcome::Refused) break;
        const int rest = deadline.remainingMs();
        // Cut to the time left, so the pause does not run past the deadline.
        platform::sleepMillis(pauseMs < rest ? pauseMs : rest);
        pauseMs = pauseMs * 2 < 200 ? pauseMs * 2 : 200;
    }
    return false;
}

}  // namespace qv
