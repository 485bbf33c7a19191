// Small helpers shared by the Ethernet test files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvconnector.h"
#include "scripted_peer.h"
#include "support/frame_bytes.h"
#include "support/owned_instance.h"

namespace ethtest {

// 127.A.B.C (A, B, C in 1..254) from the FNV-1a hash of the running test's full name, so every
// test has loopback addresses of its own and ctest can run them side by side. `salt` gives one
// test further addresses.
std::string testAddress(const std::string& salt = "");

using qvtest::Instance;

Instance makeInstance(std::int32_t kind = QVCONNECTOR_ETHERNET);

class Stopwatch {
  public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The 256-byte frame request that carries `word` and the two data bytes.
Bytes frameRequest(std::uint16_t word, std::uint16_t data = 0);

// Instruments answer a frame request with a whole 256-byte frame.
constexpr std::size_t kFrameReplySize = qvtest::kFrameBytes;

// The frame protocol's whole reply carrying value.
Bytes frameReply(std::uint16_t value);

Bytes asciiBytes(const std::string& text);

std::string hex(const Bytes& bytes);

// Number of descriptors this process has open (on Windows: socket handles).
int openDescriptorCount();

// The descriptor count once it has come back to `expected`, or after up to timeoutMs the count
// then. The peer's threads may still hold a connection for a moment after the library closed
// its side (one still waiting to be accepted on a loaded machine is accepted, found closed and
// closed again); a socket the library leaks never comes back.
int descriptorCountSettledAt(int expected, int timeoutMs = 2000);

// For a test that has just made a ScriptedPeer: fails it when the peer is not listening; when
// that is for want of privilege to bind port 7, says how to run the suite without root (nothing
// is skipped).
#define ETHTEST_REQUIRE_LISTENING(peer)                                                      \
    do {                                                                                     \
        ASSERT_FALSE((peer).portNeedsPrivilege())                                            \
            << "port 7 cannot be bound without privilege: run the suite as root, or as any " \
               "user inside `unshare -rn bash -c 'ip link set lo up && ctest ...'` (see "    \
               "docs/reliability.md)";                                                       \
        ASSERT_TRUE((peer).listening()) << (peer).error();                                   \
    } while (0)

}  // namespace ethtest
