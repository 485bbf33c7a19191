// A small scripted instrument for the Ethernet tests: listens on ADDRESS:6653 and/or ADDRESS:7,
// records every byte received on every connection, and answers each request as the test's script
// says (bytes at once, late, in pieces, not at all, or by closing the connection).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer_socket.h"

namespace ethtest {

constexpr std::uint16_t kFramePort = 6653;
constexpr std::uint16_t kCommandPort = 7;

using Bytes = std::vector<std::uint8_t>;

// 127.A.B.C with A, B, C in 1..254, from the FNV-1a hash of key.
std::string loopbackAddress(const std::string& key);

// One request as the peer framed it: 256 bytes on the frame port; on the command port the probe
// ("01"), a binary read (3) or write (5), or a text read (6) or write (10).
struct Request {
    std::uint16_t port = 0;
    int connection = 0;  // 1-based, counted per port
    int index = 0;       // 1-based register request on its connection; 0 for the probe
    int number = 0;      // 1-based register request on its port, over all connections
    bool probe = false;
    Bytes bytes;
};

// What the peer does with one request. The default answers nothing.
struct Answer {
    std::vector<Bytes> pieces;  // sent in order, each one send call
    int delayMs = 0;            // before the first piece
    int pauseMs = 0;            // between pieces
    bool close = false;         // close the connection once the pieces are sent
    // After the pieces: the last one again and again for this long, as fast as the connection
    // takes it, while no request is read.
    int streamMs = 0;

    static Answer silent() { return {}; }
    static Answer reply(Bytes bytes, int delayMs = 0) { return {{std::move(bytes)}, delayMs}; }
    static Answer inPieces(std::vector<Bytes> pieces, int pauseMs) {
        return {std::move(pieces), 0, pauseMs};
    }
    static Answer closeConnection() { return {{}, 0, 0, true}; }
    // The reply, then after pauseMs a stream of `noise` for streamMs.
    static Answer replyThenStream(Bytes reply, int pauseMs, Bytes noise, int streamMs) {
        return {{std::move(reply), std::move(noise)}, 0, pauseMs, false, streamMs};
    }
};

using Script = std::function<Answer(const Request&)>;

struct ConnectionRecord {
    std::uint16_t port = 0;
    Bytes received;  // every byte, in arrival order
    std::vector<Request> requests;
    int answersSent = 0;  // answers to register requests whose last piece has been delivered
    bool ended = false;   // the library closed it, or the script did
};

class ScriptedPeer {
  public:
    // Listens on each of `ports` at `address`, or at an address derived from it when another
    // process holds that one; address() tells which. Check listening() before use.
    ScriptedPeer(std::string address, std::vector<std::uint16_t> ports, Script script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool listening() const { return error_.empty(); }
    // Why a port could not be bound; names the port and the system's error.
    const std::string& error() const { return error_; }
    bool portNeedsPrivilege() const { return needsPrivilege_; }
    const std::string& address() const { return address_; }

    // A copy of every connection so far, in accept order.
    std::vector<ConnectionRecord> connections() const;
    std::vector<ConnectionRecord> connections(std::uint16_t port) const;
    // Every request on a port, in order, across connections.
    std::vector<Request> requests(std::uint16_t port) const;

    // Waits (at most timeoutMs) until the condition holds for the connections so far.
    bool waitUntil(const std::function<bool(const std::vector<ConnectionRecord>&)>& condition,
                   int timeoutMs = 5000) const;
    bool waitForRequests(std::uint16_t port, std::size_t count, int timeoutMs = 5000) const;
    bool waitForConnections(std::uint16_t port, std::size_t count, int timeoutMs = 5000) const;
    bool waitForAllEnded(int timeoutMs = 5000) const;
    // True when no connection at all arrives within quietMs (a connection the library made is
    // accepted by the peer's thread a moment later, so a test that expects none waits a little).
    bool staysUnconnected(std::uint16_t port, int quietMs = 300) const;

  private:
    bool listenOn(const std::vector<std::uint16_t>& ports);
    void acceptLoop();
    void serve(net::Socket fd, std::size_t record);
    // Sleeps up to ms; false when the peer is being stopped.
    bool pause(int ms) const;
    void update(const std::function<void(ConnectionRecord&)>& change, std::size_t record);

    std::string address_;
    std::string error_;
    bool needsPrivilege_ = false;
    bool addressInUse_ = false;
    Script script_;
    net::Wakeup stop_;  // ends every wait of the peer's threads
    std::vector<net::Socket> listeners_;
    std::vector<std::uint16_t> listenerPorts_;
    std::thread acceptThread_;
    std::vector<std::thread> connectionThreads_;  // touched only by the accept thread

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ConnectionRecord> records_;
    std::atomic<int> frameRequests_{0};
    std::atomic<int> commandRequests_{0};
};

}  // namespace ethtest
