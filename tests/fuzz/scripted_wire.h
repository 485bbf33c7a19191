// The far side of every socket in a fuzz run: a peer on a virtual clock that answers each request
// with the reply chunks the fuzzer's input describes, some late, some in pieces, some never, and
// that records what the library waited for and which bytes it received for which request.
//
// fuzz_socket.cpp implements the platform socket layer on top of it and fuzz_clock.cpp the
// platform clock, so the core runs unchanged and a fuzz run never sleeps or touches the network.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace qvfuzz {

// The request a reply chunk answers; stray bytes answer none.
constexpr int kNoRequest = -1;

struct Chunk {
    std::int64_t arrival = 0;  // virtual milliseconds
    int request = kNoRequest;
    std::vector<std::uint8_t> bytes;
    bool endOfStream = false;
};

struct ReceivedByte {
    int request;
    std::uint8_t value;
};

// What the library sent and what it got back on one connection.
struct Connection {
    std::uint16_t port = 0;
    bool connected = false;
    bool closed = false;
    std::vector<std::uint8_t> lastRequest;
    std::vector<std::uint8_t> outgoing;  // sent bytes not yet taken as a request
    std::deque<Chunk> chunks;            // in order of arrival
    bool endOfStreamSeen = false;
};

class ScriptedWire {
  public:
    static ScriptedWire& instance();

    // Starts a run on this input: a fresh clock, no connections, nothing recorded.
    void reset(FuzzedDataProvider* input);
    FuzzedDataProvider& input() { return *input_; }

    std::int64_t now() const { return now_; }
    void advance(std::int64_t milliseconds);

    std::intptr_t openConnection(int protocol);
    Connection* find(std::intptr_t handle);
    bool close(std::intptr_t handle);

    // Bytes the library sent. They form a request once the library turns to waiting for the
    // reply (flushRequest); a whole request is answered with the reply chunks the input decides,
    // one cut short is not answered at all.
    void send(Connection& connection, const std::uint8_t* data, std::size_t length);
    void flushRequest(Connection& connection);

    // Bytes that have arrived by now on the connection (and whether it ended).
    bool readable(const Connection& connection) const;
    // The arrival time of the next chunk not yet arrived, or -1.
    std::int64_t nextArrival(const Connection& connection) const;
    // Hands over up to `length` arrived bytes, recording each with its request.
    long take(Connection& connection, std::uint8_t* buffer, std::size_t length);
    std::size_t dropArrived(Connection& connection);

    // Every wait or blocking time-out the library asked for, since the last clearRecords.
    const std::vector<int>& waits() const { return waits_; }
    void recordWait(int timeoutMs) { waits_.push_back(timeoutMs); }
    const std::vector<ReceivedByte>& received() const { return received_; }
    void clearRecords();

    // Requests are numbered across all connections of a run; -1 before the first.
    int lastRequest() const { return lastRequest_; }
    // The bytes received since the last request left the library: the reply it can answer.
    std::vector<ReceivedByte> receivedSinceLastRequest() const;

    // Marks the connection connected; it becomes the link in use.
    void connected(std::intptr_t handle);
    // The connection the library connected last, or null.
    Connection* current();

  private:
    void addChunk(Connection& connection, Chunk chunk);
    void onRequest(Connection& connection);

    FuzzedDataProvider* input_ = nullptr;
    std::int64_t now_ = 0;
    std::intptr_t nextHandle_ = 100;
    std::intptr_t current_ = -1;
    std::map<std::intptr_t, Connection> connections_;
    std::vector<int> waits_;
    std::vector<ReceivedByte> received_;
    int lastRequest_ = -1;
    std::size_t receivedAtLastRequest_ = 0;
};

// The well-formed reply to a request of the library, carrying `value` where the request reads
// one: a frame reply, a command reply in the request's encoding, or a probe answer.
std::vector<std::uint8_t> wellFormedReply(std::uint16_t port,
                                          const std::vector<std::uint8_t>& request,
                                          std::uint16_t value);

}  // namespace qvfuzz
