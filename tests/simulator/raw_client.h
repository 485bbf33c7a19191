// A minimal blocking TCP client on raw POSIX sockets, so the simulator can be tested without
// the library under development. Every call has a time limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/frame_bytes.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

enum class ConnectOutcome { Connected, Refused, Pending };

class RawClient {
  public:
    // Connects within timeoutMs; nullopt when refused or not connected in time.
    static std::optional<RawClient> connect(const std::string& address, std::uint16_t port,
                                            int timeoutMs = 2000);

    RawClient(RawClient&& other) noexcept;
    RawClient& operator=(RawClient&&) = delete;
    RawClient(const RawClient&) = delete;
    ~RawClient();

    bool send(const Bytes& bytes);
    bool send(const std::string& text);

    // Collects up to count bytes, waiting at most timeoutMs in all; returns what arrived.
    Bytes receive(std::size_t count, int timeoutMs);

    // Like receive, but returns each receive call's bytes separately.
    std::vector<Bytes> receivePieces(std::size_t count, int timeoutMs);

    // True when the peer closes the connection within timeoutMs (pending data is read first).
    bool closedByPeer(int timeoutMs);

  private:
    explicit RawClient(int fd) : fd_(fd) {}
    int fd_;
};

// Starts a connection and reports its state after waitMs: connected, refused, or still pending.
ConnectOutcome probeConnect(const std::string& address, std::uint16_t port, int waitMs);

// 256-byte frame-protocol request for a register word (bit 15 set for a write).
Bytes frameRequest(std::uint16_t word, std::uint16_t value = 0);

// The simulator answers every frame request with a whole 256-byte frame.
constexpr std::size_t kFrameReplySize = qvtest::kFrameBytes;

// The whole frame the simulator answers with: kind 0xF0, the value's two bytes, zeros.
Bytes frameReplyFor(std::uint16_t value);

// Reads one register over the frame protocol; nullopt when no whole reply came within 2 s.
std::optional<std::uint16_t> frameRead(RawClient& client, std::uint16_t word);
// Writes one register over the frame protocol; true when the whole acknowledgement came.
bool frameWrite(RawClient& client, std::uint16_t word, std::uint16_t value);

// Command-protocol messages in the binary encoding.
Bytes binaryWrite(std::uint16_t word, std::uint16_t value);
Bytes binaryRead(std::uint16_t word);
// Text form of a 16-bit number: low byte then high byte, two lower-case hex digits each.
std::string textForm(std::uint16_t value);

// Binary-encoded register read/write over the command protocol, checking kind and marker.
std::optional<std::uint16_t> commandRead(RawClient& client, std::uint16_t word);
bool commandWrite(RawClient& client, std::uint16_t word, std::uint16_t value);

}  // namespace simtest
