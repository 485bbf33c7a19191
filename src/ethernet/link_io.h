// Sending a request and receiving its reply within one time bound, on a non-blocking socket.
#pragma once

#include <cstddef>

#include "platform/deadline.h"
#include "platform/socket.h"

namespace qv {

// Both Ethernet protocols give an instrument 2 seconds to take a request and answer it.
constexpr int kReplyTimeoutMs = 2000;

enum class SendResult {
    Sent,     // every byte was taken
    NotSent,  // nothing went out
    Partial,  // the deadline or an error cut the request short: the stream holds a fragment
};

// Sends all `length` bytes before the deadline. In the normal case this is one send call.
SendResult sendWithin(platform::SocketHandle socket, const void* data, std::size_t length,
                      const Deadline& deadline);

enum class ReceiveResult { Complete, TimedOut, Closed, Failed };

// The receive time-out a connected socket is given where the platform allows it. The kernel runs
// such a time-out on its coarse timer, which may end it up to an eighth of it (and a tick) late,
// so it leaves that margin of the reply bound; the rest of the bound is waited with poll, whose
// time-out is precise.
constexpr int kTimedReceiveMs = kReplyTimeoutMs - kReplyTimeoutMs / 8;
// The latest such a receive may end; it is used only while the deadline leaves this much.
constexpr int kTimedReceiveLatestMs = kTimedReceiveMs + kTimedReceiveMs / 8 + 10;
static_assert(kTimedReceiveLatestMs < kReplyTimeoutMs, "the timed receive fits the reply bound");

// Receives into buffer (capacity bytes, of which `*received` are already filled) until at least
// `needed` bytes are there or the deadline passes. `timedReceive`: the socket has its receive
// time-out (kTimedReceiveMs), so that while the deadline leaves kTimedReceiveLatestMs one receive
// both waits and takes the bytes; otherwise, and for later pieces, a wait and a receive.
ReceiveResult receiveAtLeast(platform::SocketHandle socket, unsigned char* buffer,
                             std::size_t capacity, std::size_t needed, std::size_t* received,
                             const Deadline& deadline, bool timedReceive = false);

}  // namespace qv
