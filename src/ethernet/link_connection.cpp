#include "ethernet/link_connection.h"

#include <cstdio>

#include "diagnostics/call_cause.h"
#include "diagnostics/trace.h"
#include "ethernet/ipv4_address.h"
#include "platform/clock.h"

namespace qv {
namespace {

void noteReceiveFailure(bool closed, long long elapsedMs, std::size_t received) {
    if (closed) {
        cause::note(FailKind::Closed, "closed by the instrument");
        return;
    }
    char within[24];
    cause::formatWithin(elapsedMs, within, sizeof within);
    if (received == 0) {
        cause::note(FailKind::Timeout, "no reply within %s", within);
        return;
    }
    cause::note(FailKind::Timeout, "no whole reply within %s (%llu %s arrived)", within,
                static_cast<unsigned long long>(received), received == 1 ? "byte" : "bytes");
}

}  // namespace

bool LinkConnection::connect(const char* address) {
    open_ = false;
    inStep_ = true;
    if (!parseIpv4Address(address, &address_)) return false;
    open_ = timedConnect(address_, variant_, sock_, kConnectTimeoutMs, traceInstance_) ==
            ConnectOutcome::Connected;
    prepareReceives();
    return open_;
}

bool LinkConnection::close() {
    const bool wasOpen = open_;
    open_ = false;
    inStep_ = true;
    if (sock_ == platform::kInvalidSocket) return false;
    const bool closed = platform::closeSocket(sock_);
    sock_ = platform::kInvalidSocket;
    if (trace::on()) trace::Line(traceInstance_, "close").text("link", name());
    return closed && wasOpen;
}

void LinkConnection::prepareReceives() {
    timedReceive_ =
        sock_ != platform::kInvalidSocket && platform::setReceiveTimeout(sock_, kTimedReceiveMs);
}

bool LinkConnection::bringInStep() {
    if (!open_) {
        cause::note(FailKind::NotOpen, "connection not open");
        return false;
    }
    if (inStep_) return true;
    if (CallCause* record = cause::current()) record->countReconnect();
    const std::int64_t begin = platform::monotonicMillis();
    inStep_ = reconnectWithin(address_, variant_, sock_, traceInstance_);
    prepareReceives();
    if (!inStep_) {
        if (CallCause* record = cause::current()) record->noteReconnectFailed();
    }
    if (trace::on()) {
        trace::Line(traceInstance_, "resync")
            .text("link", name())
            .text("how", "reconnect")
            .text("result", inStep_ ? "ok" : "failed")
            .number("ms", platform::monotonicMillis() - begin);
    }
    return inStep_;
}

bool LinkConnection::discardUnasked(const Deadline& deadline) {
    std::size_t dropped = 0;
    bool emptied = true;
    for (;;) {
        // None waiting, end of stream or an error: the request that follows finds out about those.
        const std::size_t count = platform::discardPending(sock_);
        if (count == 0) break;
        dropped += count;
        // An instrument that keeps talking out of turn may not hold the access past its bound.
        if (deadline.expired()) {
            emptied = false;
            break;
        }
    }
    if (dropped > 0 && trace::on()) {
        trace::Line line(traceInstance_, "discard");
        line.text("link", name()).number("bytes", static_cast<long long>(dropped));
        if (!emptied) line.text("cut", "deadline");
    }
    if (!emptied) {
        inStep_ = false;
        cause::note(FailKind::Garbled, "unasked bytes still arriving at the deadline");
    }
    return emptied;
}

bool LinkConnection::sendRequest(const unsigned char* request, std::size_t length,
                                 const Deadline& deadline) {
    if (!open_ || !inStep_) {
        cause::note(FailKind::NotOpen, "connection not open");
        return false;
    }
    // Bytes that arrived unasked (an instrument talking out of turn) must not answer this request.
    if (!discardUnasked(deadline)) return false;
    if (CallCause* record = cause::current()) record->countRequest();
    if (trace::on()) {
        trace::Line(traceInstance_, "request").text("link", name()).hex("hex", request, length);
    }
    if (sendWithin(sock_, request, length, deadline) == SendResult::Sent) return true;
    // Even a request that never went out leaves the connection's state unknown.
    inStep_ = false;
    // An instrument that stopped reading holds the request until the deadline; an error is a
    // connection the instrument closed or reset.
    cause::note(deadline.expired() ? FailKind::Timeout : FailKind::Closed,
                "request could not be sent");
    if (trace::on()) trace::Line(traceInstance_, "send-failed").text("link", name());
    return false;
}

void LinkConnection::receiveFailed(ReceiveResult result, long long elapsedMs,
                                   std::size_t received) {
    inStep_ = false;
    // A receive that fails outright (the instrument reset the connection) is no time-out.
    const bool closed = result == ReceiveResult::Closed || result == ReceiveResult::Failed;
    noteReceiveFailure(closed, elapsedMs, received);
    if (!trace::on()) return;
    if (closed) {
        trace::Line(traceInstance_, "closed").text("link", name());
        return;
    }
    trace::Line(traceInstance_, "timeout")
        .text("link", name())
        .number("ms", elapsedMs)
        .number("got", static_cast<long long>(received));
}

}  // namespace qv
