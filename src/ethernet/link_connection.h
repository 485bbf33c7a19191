// The connection under one Ethernet link: its socket, the address to reconnect to, and whether
// the link is in step, that is, whether every byte the instrument has sent so far answered a
// request already finished with. Both protocol links are built on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ethernet/link_io.h"
#include "ethernet/timed_connect.h"
#include "platform/deadline.h"
#include "platform/socket.h"

namespace qv {

class LinkConnection {
  public:
    explicit LinkConnection(const ConnectVariant& variant) : variant_(variant) {}
    ~LinkConnection() { close(); }
    LinkConnection(const LinkConnection&) = delete;
    LinkConnection& operator=(const LinkConnection&) = delete;

    // One attempt of at most 5 s to the dotted address. A failed attempt leaves no socket open.
    bool connect(const char* address);

    // True when the link was open and its socket closed cleanly.
    bool close();

    // Before an access, and before its own time bound starts: brings an out-of-step link back in
    // step by reconnecting (retrying refusals, within kResyncTimeoutMs). False when the link is
    // not open or could not be brought back; nothing may then be sent.
    bool bringInStep();

    // On a link in step: discards stray bytes, then sends the request before the deadline. False
    // when the request did not go out whole, or stray bytes were still arriving at the deadline;
    // the link is then out of step.
    bool sendRequest(const unsigned char* request, std::size_t length, const Deadline& deadline);

    // After an answer that did not come whole, or bytes that were not exactly one answer.
    void fallOutOfStep() { inStep_ = false; }
    // After a receive that ended without a whole answer: the link falls out of step, and the
    // call's reason and the trace say how the receive ended.
    void receiveFailed(ReceiveResult result, long long elapsedMs, std::size_t received);

    bool open() const { return open_; }
    // The socket's own receive time-out is set, so that a receive can wait for a reply itself.
    bool timedReceive() const { return timedReceive_; }
    bool inStep() const { return inStep_; }
    platform::SocketHandle socket() const { return sock_; }
    const char* name() const { return variant_.linkName; }
    int traceInstance() const { return traceInstance_; }
    void setTraceInstance(int instance) { traceInstance_ = instance; }

  private:
    // Drops the bytes waiting on the connection that no request asked for. False when they were
    // still coming at the deadline: the link is then out of step.
    bool discardUnasked(const Deadline& deadline);
    // After a connection is made: lets receives wait by themselves where the platform allows.
    void prepareReceives();

    const ConnectVariant variant_;
    platform::SocketHandle sock_ = platform::kInvalidSocket;
    std::uint32_t address_ = 0;  // host byte order
    bool open_ = false;          // connected by the caller and not closed since
    bool inStep_ = true;
    bool timedReceive_ = false;
    int traceInstance_ = 0;
};

}  // namespace qv
