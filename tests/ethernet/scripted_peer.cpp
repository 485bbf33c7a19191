/*
 * Plays the instrument's end of the link inside the test process, on threads of its own. One
 * thread accepts connections and starts another for each; that one cuts the incoming bytes into
 * requests, asks the script for an answer and sends it. What happened goes into records_ under
 * mutex_, and each change notifies changed_, on which the waiting methods block. The listeners are
 * set up before the accept thread starts, and the destructor signals stop_ before it joins the
 * threads.
 */
#include "scripted_peer.h"

#include <chrono>

namespace ethtest {
namespace {

// No wait of the peer lasts longer than this, whatever the test does.
constexpr int kIdleLimitMs = 60000;
constexpr std::size_t kFrameRequestSize = 256;
constexpr int kAddressAttempts = 8;

// Length of the command message at the front of `pending`, or 0 while more bytes are needed.
// Bytes that start no known message are taken one at a time.
std::size_t commandMessageLength(const Bytes& pending) {
    if (pending.empty()) return 0;
    std::size_t length = 1;
    switch (pending[0]) {
        case 0x02:
            length = 5;
            break;
        case 0x03:
            length = 3;
            break;
        case '0':
            // The second character decides the length, so a lone '0' has to wait for it.
            if (pending.size() < 2) return 0;
            length = pending[1] == '1' ? 2 : pending[1] == '2' ? 10 : pending[1] == '3' ? 6 : 1;
            break;
        default:
            break;
    }
    // A message counts only when whole: 02 34 12 gives 0 until two more bytes arrive, then 5.
    return pending.size() >= length ? length : 0;
}

bool isProbe(const Bytes& message) {
    return message.size() == 2 && message[0] == '0' && message[1] == '1';
}

}  // namespace

std::string loopbackAddress(const std::string& key) {
    std::uint32_t hash = 2166136261u;
    for (const unsigned char c : key) hash = (hash ^ c) * 16777619u;
    const unsigned a = 1 + hash % 254;
    // The remainder is 0 to 253, so adding 1 keeps each part clear of 0 and 255.
    const unsigned b = 1 + (hash >> 8) % 254;
    const unsigned c = 1 + (hash >> 16) % 254;
    return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

ScriptedPeer::ScriptedPeer(std::string address, std::vector<std::uint16_t> ports, Script script)
    : address_(std::move(address)), script_(std::move(script)) {
    if (!stop_.valid()) {
        error_ = stop_.error();
        return;
    }
    // Another run of the same test (a second build tree, say) may hold the address already:
    // then move on to further addresses derived from it.
    const std::string wanted = address_;
    // Only an address in use leads to another attempt; any other error ends the loop and stays in
    // error_. Each new address comes from the wanted one plus "#1", "#2" and so on, so the
    // sequence is the same in every run.
    for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
        address_ = attempt == 0 ? wanted : loopbackAddress(wanted + "#" + std::to_string(attempt));
        error_.clear();
        if (listenOn(ports) || !addressInUse_) break;
        // Ports bound before the one that failed are released, so that all ports end up on the
        // same address.
        for (const net::Socket listener : listeners_) net::close(listener);
        listeners_.clear();
        listenerPorts_.clear();
    }
    if (!error_.empty()) return;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// On failure the listeners opened so far stay in listeners_, and the caller clears them.
// listeners_ and listenerPorts_ grow together, because acceptLoop looks up the port by the
// listener's index.
bool ScriptedPeer::listenOn(const std::vector<std::uint16_t>& ports) {
    addressInUse_ = false;
    for (const std::uint16_t port : ports) {
        const net::Listener listener = net::listenOn(address_, port);
        if (listener.socket == net::kNoSocket) {
            needsPrivilege_ = listener.needsPrivilege;
            addressInUse_ = listener.addressInUse;
            error_ = listener.error;
            return false;
        }
        listeners_.push_back(listener.socket);
        listenerPorts_.push_back(port);
    }
    return true;
}

ScriptedPeer::~ScriptedPeer() {
    stop_.signal();
    if (acceptThread_.joinable()) acceptThread_.join();
    // connectionThreads_ may be walked only after the accept thread has been joined, since that
    // thread appends to it. The listeners are closed last, when no thread waits on them any more.
    for (std::thread& thread : connectionThreads_) thread.join();
    for (const net::Socket listener : listeners_) net::close(listener);
}

bool ScriptedPeer::pause(int ms) const {
    if (ms <= 0) return true;
    // With no sockets to watch, running out of time is the normal end of the wait; any other
    // outcome means the pause was cut short.
    return net::waitReadable({}, stop_, ms, nullptr) == net::WaitOutcome::TimedOut;
}

// Runs the change with mutex_ held, so it must not call a method that locks mutex_ again. The
// record is named by index because records_ may reallocate when a connection is added.
void ScriptedPeer::update(const std::function<void(ConnectionRecord&)>& change,
                          std::size_t record) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        change(records_[record]);
    }
    changed_.notify_all();
}

void ScriptedPeer::acceptLoop() {
    std::vector<bool> ready;
    for (;;) {
        if (net::waitReadable(listeners_, stop_, kIdleLimitMs, &ready) != net::WaitOutcome::Ready) {
            return;
        }
        for (std::size_t i = 0; i < listeners_.size(); ++i) {
            if (!ready[i]) continue;
            const net::Socket fd = net::acceptConnection(listeners_[i]);
            if (fd == net::kNoSocket) continue;
            std::size_t record = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                record = records_.size();
                // The record exists before its thread starts, and records are never removed, so
                // the index stays valid for the peer's lifetime.
                records_.push_back({});
                records_.back().port = listenerPorts_[i];
            }
            changed_.notify_all();
            connectionThreads_.emplace_back([this, fd, record] { serve(fd, record); });
        }
    }
}

void ScriptedPeer::serve(net::Socket fd, std::size_t record) {
    std::uint16_t port = 0;
    int connection = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port = records_[record].port;
        // Counts the records up to this one that share its port: with ports 6653, 7, 7 the third
        // record is connection 2.
        for (std::size_t i = 0; i <= record; ++i) connection += records_[i].port == port;
    }
    Bytes pending;
    int registerRequests = 0;
    bool open = true;
    while (open) {
        if (net::waitReadable({fd}, stop_, kIdleLimitMs, nullptr) != net::WaitOutcome::Ready) break;
        std::uint8_t chunk[4096];
        const long count = net::receive(fd, chunk, sizeof chunk);
        if (count <= 0) break;
        pending.insert(pending.end(), chunk, chunk + count);
        update(
            [&](ConnectionRecord& r) { r.received.insert(r.received.end(), chunk, chunk + count); },
            record);

        // One receive may hold several requests or part of one. On the frame port 300 bytes yield
        // one request of 256, and 44 stay in pending for the next receive.
        for (;;) {
            const std::size_t length =
                port == kFramePort ? (pending.size() >= kFrameRequestSize ? kFrameRequestSize : 0)
                                   : commandMessageLength(pending);
            if (length == 0 || !open) break;
            Request request;
            request.port = port;
            request.connection = connection;
            request.bytes.assign(pending.begin(), pending.begin() + static_cast<long>(length));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
            request.probe = port == kCommandPort && isProbe(request.bytes);
            request.index = request.probe ? 0 : ++registerRequests;
            if (!request.probe) {
                // The counters are atomic because connections on the same port are served by
                // different threads. Unlike index, number goes on counting after a reconnect.
                request.number = port == kFramePort ? ++frameRequests_ : ++commandRequests_;
            }
            // Recorded before the script runs, so waitForRequests can return while the answer is
            // still to come.
            update([&](ConnectionRecord& r) { r.requests.push_back(request); }, record);

            // Called without mutex_ held and on the connection's own thread, so scripts for two
            // connections may run at the same time.
            const Answer answer = script_ ? script_(request) : Answer::silent();
            if (!pause(answer.delayMs)) {
                open = false;
                break;
            }
            for (std::size_t i = 0; i < answer.pieces.size() && open; ++i) {
                // The pause falls between pieces only: three pieces with pauseMs 1200 leave at
                // about 0, 1200 and 2400 ms after the delay.
                if (i > 0 && !pause(answer.pauseMs)) open = false;
                const Bytes& piece = answer.pieces[i];
                if (open && net::send(fd, piece.data(), piece.size()) < 0) open = false;
            }
            // Silent answers, bare closes and answers cut off by a failed send or a stop are not
            // counted.
            if (open && !answer.pieces.empty() && !request.probe) {
                // Counted once the library's side holds the bytes, so that a test waiting for
                // the answer needs no pause of its own.
                net::waitDelivered(fd, 1000);
                update([](ConnectionRecord& r) { ++r.answersSent; }, record);
            }
            // The answer has already been counted, so a test in waitUntil can go on while the
            // noise is still flowing.
            if (open && answer.streamMs > 0 && !answer.pieces.empty()) {
                const Bytes& noise = answer.pieces.back();
                const auto end =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(answer.streamMs);
                while (std::chrono::steady_clock::now() < end &&
                       net::send(fd, noise.data(), noise.size()) >= 0) {
                }
            }
            if (answer.close) open = false;
        }
    }
    net::close(fd);
    // Set after the socket is closed, so a test that sees ended knows the peer's end is gone.
    update([](ConnectionRecord& r) { r.ended = true; }, record);
}

std::vector<ConnectionRecord> ScriptedPeer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<ConnectionRecord> ScriptedPeer::connections(std::uint16_t port) const {
    std::vector<ConnectionRecord> out;
    // connections() returns a copy, so moving records out of it leaves records_ untouched.
    for (ConnectionRecord& record : connections()) {
        if (record.port == port) out.push_back(std::move(record));
    }
    return out;
}

std::vector<Request> ScriptedPeer::requests(std::uint16_t port) const {
    std::vector<Request> out;
    for (const ConnectionRecord& record : connections(port)) {
        out.insert(out.end(), record.requests.begin(), record.requests.end());
    }
    return out;
}

// The condition is tested at once and again after each change, with mutex_ held, so it must work
// on the records it is given and not call connections() or requests(). On timeout the result is
// that of a last test.
bool ScriptedPeer::waitUntil(
    const std::function<bool(const std::vector<ConnectionRecord>&)>& condition,
    int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return condition(records_); });
}

bool ScriptedPeer::waitForRequests(std::uint16_t port, std::size_t count, int timeoutMs) const {
    return waitUntil(
        [port, count](const std::vector<ConnectionRecord>& records) {
            std::size_t seen = 0;
            for (const ConnectionRecord& record : records) {
                if (record.port == port) seen += record.requests.size();
            }
            return seen >= count;
        },
        timeoutMs);
}

bool ScriptedPeer::waitForConnections(std::uint16_t port, std::size_t count, int timeoutMs) const {
    return waitUntil(
        [port, count](const std::vector<ConnectionRecord>& records) {
            std::size_t seen = 0;
            // Connections that have ended still count, because their records remain.
            for (const ConnectionRecord& record : records) seen += record.port == port;
            return seen >= count;
        },
        timeoutMs);
}

// A passing check takes the whole of quietMs; a connection made at any earlier time fails it at
// once.
bool ScriptedPeer::staysUnconnected(std::uint16_t port, int quietMs) const {
    return !waitForConnections(port, 1, quietMs);
}

// With no connection accepted yet this is true immediately, so it says something only once one is
// known to exist.
bool ScriptedPeer::waitForAllEnded(int timeoutMs) const {
    return waitUntil(
        [](const std::vector<ConnectionRecord>& records) {
            for (const ConnectionRecord& record : records) {
                if (!record.ended) return false;
            }
            return true;
        },
        timeoutMs);
}

}  // namespace ethtest
