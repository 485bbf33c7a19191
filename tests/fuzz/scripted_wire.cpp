/*
 * Plays the peer behind the sockets on a clock that moves only through advance. Sent bytes gather
 * in a connection until flushRequest turns them into one numbered request; onRequest then draws a
 * reply from the fuzzer's input and queues it as chunks with arrival times. Once the clock reaches
 * a chunk, take hands its bytes over and records them under their request number, while
 * dropArrived discards them. The request numbers, the clock and the record of received bytes are
 * shared by all connections, and reset must supply the input before the first request is flushed.
 */
#include "scripted_wire.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvfuzz {
namespace {

constexpr std::uint16_t kFramePort = 6653;
constexpr std::size_t kFrameSize = 256;  // frame requests and replies alike
// Replies come within this time of their request, or after it: either side of the library's 2 s.
constexpr int kLongestDelayMs = 3000;
// Limits a whole free-form reply before it is split. It exceeds kFrameSize, so a reply can also
// run past a full frame.
constexpr std::size_t kLongestChunk = 300;

// QVFUZZ_TRACE=1 prints what happens on the wire, for reading a failing input.
bool tracing() {
    // Read once per process; any value turns tracing on, even 0.
    static const bool on = std::getenv("QVFUZZ_TRACE") != nullptr;
    return on;
}

}  // namespace

ScriptedWire& ScriptedWire::instance() {
    static ScriptedWire wire;
    return wire;
}

void ScriptedWire::reset(FuzzedDataProvider* input) {
    // Only the pointer is kept, so the provider must outlive the run. nextHandle_ is left alone,
    // so a handle from an earlier run finds nothing in this one.
    input_ = input;
    now_ = 0;
    current_ = -1;
    lastRequest_ = -1;
    connections_.clear();
    clearRecords();
}

void ScriptedWire::advance(std::int64_t milliseconds) {
    if (milliseconds > 0) now_ += milliseconds;
}

std::intptr_t ScriptedWire::openConnection(int) {
    const std::intptr_t handle = nextHandle_++;
    connections_[handle] = Connection{};
    return handle;
}

Connection* ScriptedWire::find(std::intptr_t handle) {
    const auto found = connections_.find(handle);
    // A closed connection stays in the map until reset but is treated like an unknown handle, so a
    // second close returns false.
    return found == connections_.end() || found->second.closed ? nullptr : &found->second;
}

bool ScriptedWire::close(std::intptr_t handle) {
    Connection* connection = find(handle);
    if (connection == nullptr) return false;
    connection->closed = true;
    if (current_ == handle) current_ = -1;
    return true;
}

void ScriptedWire::connected(std::intptr_t handle) {
    if (Connection* connection = find(handle)) {
        connection->connected = true;
        current_ = handle;
    }
}

Connection* ScriptedWire::current() { return find(current_); }

void ScriptedWire::addChunk(Connection& connection, Chunk chunk) {
    // upper_bound places a chunk behind those with the same arrival: with 5, 10, 10 queued,
    // another 10 goes last. Pieces of a reply with no delay between them thus keep their byte
    // order, and an end of stream stays behind its bytes.
    const auto at = std::upper_bound(
        connection.chunks.begin(), connection.chunks.end(), chunk.arrival,
        [](std::int64_t arrival, const Chunk& other) { return arrival < other.arrival; });
    connection.chunks.insert(at, std::move(chunk));
}

void ScriptedWire::send(Connection& connection, const std::uint8_t* data, std::size_t length) {
    connection.outgoing.insert(connection.outgoing.end(), data, data + length);
}

void ScriptedWire::flushRequest(Connection& connection) {
    // Waiting again without having sent anything must not count as a new request.
    if (connection.outgoing.empty()) return;
    connection.lastRequest.swap(connection.outgoing);
    connection.outgoing.clear();
    onRequest(connection);
}

void ScriptedWire::onRequest(Connection& connection) {
    // A request cut short takes a number too, and moves the mark that receivedSinceLastRequest
    // starts from.
    const int request = ++lastRequest_;
    receivedAtLastRequest_ = received_.size();
    const std::size_t length = connection.lastRequest.size();
    const bool complete =
        connection.port == kFramePort
            ? length == kFrameSize
            : length == 2 || length == 3 || length == 5 || length == 6 || length == 10;
    if (!complete) return;  // the instrument waits for the rest, which never comes
    // One reply per request, as an instrument sends it: well formed, cut short, or bytes of the
    // input's choosing, in up to three pieces, each after its own delay, so that any of it may
    // come after the library stopped waiting; or no reply; and now and then the end of the
    // stream after it. Every byte belongs to this request: an instrument in step sends nothing
    // unasked and nothing twice.
    std::vector<std::uint8_t> reply;
    // Once the input runs out, each draw yields its lowest value: a whole, well-formed reply
    // carrying 0, in one piece, with no delay and no end of stream.
    switch (input_->ConsumeIntegralInRange(0, 3)) {
        case 0:
            reply = wellFormedReply(connection.port, connection.lastRequest,
                                    input_->ConsumeIntegral<std::uint16_t>());
            break;
        case 1:
            reply = wellFormedReply(connection.port, connection.lastRequest,
                                    input_->ConsumeIntegral<std::uint16_t>());
            reply.resize(input_->ConsumeIntegralInRange<std::size_t>(0, reply.size()));
            break;
        case 2:
            reply = input_->ConsumeBytes<std::uint8_t>(
                input_->ConsumeIntegralInRange<std::size_t>(1, kLongestChunk));
            break;
        default:
            break;  // no reply
    }
    // Delays add up from piece to piece: sent at 100 with delays of 2500, 0 and 3000, the pieces
    // arrive at 2600, 2600 and 5600.
    std::int64_t arrival = now_;
    std::size_t offset = 0;
    const int pieces = input_->ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < pieces && offset < reply.size(); ++i) {
        // The last piece takes whatever is left, so no reply byte is lost in the split.
        const std::size_t end =
            i + 1 == pieces ? reply.size()
                            : input_->ConsumeIntegralInRange<std::size_t>(offset, reply.size());
        arrival += input_->ConsumeIntegralInRange(0, kLongestDelayMs);
        Chunk chunk;
        chunk.request = request;
        chunk.arrival = arrival;
        chunk.bytes.assign(reply.begin() + offset, reply.begin() + end);
        offset = end;
        // An empty piece is not queued, but its delay still pushes back what follows.
        if (chunk.bytes.empty()) continue;
        if (tracing()) {
            std::fprintf(stderr, "[%lld ms] request %d: %zu reply bytes at %lld ms\n",
                         static_cast<long long>(now_), request, chunk.bytes.size(),
                         static_cast<long long>(chunk.arrival));
        }
        addChunk(connection, std::move(chunk));
    }
    if (input_->ConsumeIntegralInRange(0, 7) == 7) {
        Chunk end;
        end.request = request;
        end.arrival = arrival + input_->ConsumeIntegralInRange(0, kLongestDelayMs);
        end.endOfStream = true;
        if (tracing()) {
            std::fprintf(stderr, "[%lld ms] request %d: end of stream at %lld ms\n",
                         static_cast<long long>(now_), request,
                         static_cast<long long>(end.arrival));
        }
        addChunk(connection, std::move(end));
    }
}

bool ScriptedWire::readable(const Connection& connection) const {
    // A stream that has ended stays readable, so that the next read can report the end.
    return connection.endOfStreamSeen ||
           (!connection.chunks.empty() && connection.chunks.front().arrival <= now_);
}

std::int64_t ScriptedWire::nextArrival(const Connection& connection) const {
    return connection.chunks.empty() ? -1 : connection.chunks.front().arrival;
}

// Fills the buffer across chunks: with 5 and 6 bytes arrived and room for 8, it takes 5 and 3 and
// leaves 3 queued under their request number. A return of 0 means the end of the stream only if
// endOfStreamSeen is set; otherwise nothing was there to take.
long ScriptedWire::take(Connection& connection, std::uint8_t* buffer, std::size_t length) {
    std::size_t moved = 0;
    while (moved < length && !connection.chunks.empty() &&
           connection.chunks.front().arrival <= now_) {
        Chunk& chunk = connection.chunks.front();
        if (chunk.endOfStream) {
            if (moved > 0) break;  // the bytes before the end come first
            connection.endOfStreamSeen = true;
            // Whatever was queued behind the end is lost, replies to later requests included.
            connection.chunks.clear();
            return 0;
        }
        const std::size_t count = std::min(length - moved, chunk.bytes.size());
        for (std::size_t i = 0; i < count; ++i) {
            buffer[moved + i] = chunk.bytes[i];
            received_.push_back({chunk.request, chunk.bytes[i]});
        }
        if (tracing()) {
            std::fprintf(stderr, "[%lld ms] received %zu bytes of request %d\n",
                         static_cast<long long>(now_), count, chunk.request);
        }
        moved += count;
        chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + count);
        if (chunk.bytes.empty()) connection.chunks.pop_front();
    }
    if (moved == 0 && connection.endOfStreamSeen) return 0;
    return static_cast<long>(moved);
}

// Dropped bytes do not enter received_, so they never count as part of a reply. An end of stream
// stays queued for the next take.
std::size_t ScriptedWire::dropArrived(Connection& connection) {
    std::size_t dropped = 0;
    while (!connection.chunks.empty() && connection.chunks.front().arrival <= now_ &&
           !connection.chunks.front().endOfStream) {
        dropped += connection.chunks.front().bytes.size();
        connection.chunks.pop_front();
    }
    return dropped;
}

void ScriptedWire::clearRecords() {
    waits_.clear();
    received_.clear();
    // This index points into received_ and must be cleared with it, or receivedSinceLastRequest
    // would start past the end.
    receivedAtLastRequest_ = 0;
}

std::vector<ReceivedByte> ScriptedWire::receivedSinceLastRequest() const {
    return std::vector<ReceivedByte>(received_.begin() + receivedAtLastRequest_, received_.end());
}

std::vector<std::uint8_t> wellFormedReply(std::uint16_t port,
                                          const std::vector<std::uint8_t>& request,
                                          std::uint16_t value) {
    // Values travel low byte first: 0x1234 is sent as 0x34, 0x12.
    const auto low = static_cast<std::uint8_t>(value & 0xFF);
    const auto high = static_cast<std::uint8_t>(value >> 8);
    if (port == kFramePort) {
        std::vector<std::uint8_t> frame(kFrameSize, 0);
        frame[0] = 0xF0;
        frame[1] = low;
        frame[2] = high;
        return frame;
    }
    if (request.size() == 2 && request[0] == '0' && request[1] == '1') {
        return {static_cast<std::uint8_t>(value & 1)};  // the probe: 1 for text, 0 for binary
    }
    // Binary requests start with their kind; text requests spell it ("02..." or "03...").
    const bool write =
        !request.empty() &&
        (request[0] == 0x02 || (request.size() > 1 && request[0] == '0' && request[1] == '2'));
    // A write gets a fixed answer without the value; any other command, even an empty one, is
    // answered as a read.
    if (write) return {0x02, 0xBA};
    return {0x03, low, high, 0xBA};
}

}  // namespace qvfuzz
