// The two Ethernet protocols side by side, for tests that hold for both: what each one's replies
// look like and a scripted instrument that speaks only that protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "scripted_peer.h"

namespace ethtest {

enum class Protocol { Frame, Command };

std::string protocolName(Protocol protocol);
void PrintTo(Protocol protocol, std::ostream* out);
std::uint16_t portOf(Protocol protocol);

Bytes readReplyFor(Protocol protocol, std::uint16_t value);
Bytes writeReplyFor(Protocol protocol);

// A write request on either port (frame: write flag in the word; command: a write message).
bool isWriteRequest(const Request& request);

// What a read's word holds after the read failed in the reply stage: the frame protocol sets it
// to zero, the command protocol leaves it alone.
std::uint16_t valueAfterFailedRead(Protocol protocol, std::uint16_t before);

// An instrument that listens only on the protocol's port (so an open of the command protocol
// sees the frame port refused), answers the encoding probe "binary", and hands every register
// request to `script`.
std::unique_ptr<ScriptedPeer> makeLinkPeer(Protocol protocol, const std::string& address,
                                           Script script);

}  // namespace ethtest
