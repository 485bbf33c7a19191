#include "scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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
            if (pending.size() < 2) return 0;
            length = pending[1] == '1' ? 2 : pending[1] == '2' ? 10 : pending[1] == '3' ? 6 : 1;
            break;
        default:
            break;
    }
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
    const unsigned b = 1 + (hash >> 8) % 254;
    const unsigned c = 1 + (hash >> 16) % 254;
    return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

ScriptedPeer::ScriptedPeer(std::string address, std::vector<std::uint16_t> ports, Script script)
    : address_(std::move(address)), script_(std::move(script)) {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // Another run of the same test (a second build tree, say) may hold the address already:
    // then move on to further addresses derived from it.
    const std::string wanted = address_;
    for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
        address_ = attempt == 0 ? wanted : loopbackAddress(wanted + "#" + std::to_string(attempt));
        error_.clear();
        if (listenOn(ports) || !addressInUse_) break;
        for (const int fd : listeners_) ::close(fd);
        listeners_.clear();
        listenerPorts_.clear();
    }
    if (!error_.empty()) return;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

bool ScriptedPeer::listenOn(const std::vector<std::uint16_t>& ports) {
    addressInUse_ = false;
    for (const std::uint16_t port : ports) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error_ = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        listeners_.push_back(fd);
        listenerPorts_.push_back(port);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        ::inet_pton(AF_INET, address_.c_str(), &local.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(fd, SOMAXCONN) != 0) {
            needsPrivilege_ = errno == EACCES;
            addressInUse_ = errno == EADDRINUSE;
            error_ = "cannot listen on " + address_ + ":" + std::to_string(port) + ": " +
                     std::strerror(errno);
            return false;
        }
    }
    return true;
}

ScriptedPeer::~ScriptedPeer() {
    if (stopPipe_[1] >= 0) {
        const char stop = 's';
        (void)!::write(stopPipe_[1], &stop, 1);
    }
    if (acceptThread_.joinable()) acceptThread_.join();
    for (std::thread& thread : connectionThreads_) thread.join();
    for (const int fd : listeners_) ::close(fd);
    for (const int fd : stopPipe_) {
        if (fd >= 0) ::close(fd);
    }
}

bool ScriptedPeer::pause(int ms) const {
    if (ms <= 0) return true;
    pollfd stop{stopPipe_[0], POLLIN, 0};
    return ::poll(&stop, 1, ms) == 0;
}

void ScriptedPeer::update(const std::function<void(ConnectionRecord&)>& change,
                          std::size_t record) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        change(records_[record]);
    }
    changed_.notify_all();
}

void ScriptedPeer::acceptLoop() {
    std::vector<pollfd> entries;
    for (const int fd : listeners_) entries.push_back({fd, POLLIN, 0});
    entries.push_back({stopPipe_[0], POLLIN, 0});
    for (;;) {
        const int ready = ::poll(entries.data(), entries.size(), kIdleLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        if (entries.back().revents != 0) return;
        for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
            if ((entries[i].revents & POLLIN) == 0) continue;
            const int fd = ::accept4(entries[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::size_t record = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                record = records_.size();
                records_.push_back({});
                records_.back().port = listenerPorts_[i];
            }
            changed_.notify_all();
            connectionThreads_.emplace_back([this, fd, record] { serve(fd, record); });
        }
    }
}

void ScriptedPeer::serve(int fd, std::size_t record) {
    std::uint16_t port = 0;
    int connection = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port = records_[record].port;
        for (std::size_t i = 0; i <= record; ++i) connection += records_[i].port == port;
    }
    Bytes pending;
    int registerRequests = 0;
    bool open = true;
    while (open) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        const int ready = ::poll(entries, 2, kIdleLimitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if (entries[1].revents != 0) break;
        if (entries[0].revents == 0) continue;
        std::uint8_t chunk[4096];
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count <= 0) {
            if (count < 0 && errno == EINTR) continue;
            break;
        }
        pending.insert(pending.end(), chunk, chunk + count);
        update(
            [&](ConnectionRecord& r) { r.received.insert(r.received.end(), chunk, chunk + count); },
            record);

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
            update([&](ConnectionRecord& r) { r.requests.push_back(request); }, record);

            const Answer answer = script_ ? script_(request) : Answer::silent();
            if (!pause(answer.delayMs)) {
                open = false;
                break;
            }
            for (std::size_t i = 0; i < answer.pieces.size() && open; ++i) {
                if (i > 0 && !pause(answer.pauseMs)) open = false;
                const Bytes& piece = answer.pieces[i];
                if (open && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) open = false;
            }
            if (open && !answer.pieces.empty() && !request.probe) {
                update([](ConnectionRecord& r) { ++r.answersSent; }, record);
            }
            if (answer.close) open = false;
        }
    }
    ::close(fd);
    update([](ConnectionRecord& r) { r.ended = true; }, record);
}

std::vector<ConnectionRecord> ScriptedPeer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<ConnectionRecord> ScriptedPeer::connections(std::uint16_t port) const {
    std::vector<ConnectionRecord> out;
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
            for (const ConnectionRecord& record : records) seen += record.port == port;
            return seen >= count;
        },
        timeoutMs);
}

bool ScriptedPeer::staysUnconnected(std::uint16_t port, int quietMs) const {
    return !waitForConnections(port, 1, quietMs);
}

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
