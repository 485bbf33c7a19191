#include "server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command_session.h"
#include "connection_pool.h"
#include "frame_session.h"
#include "listener.h"
#include "session_context.h"

namespace qvsim {
namespace {

// More simultaneous connections than any host program opens; beyond it new ones are closed.
constexpr std::size_t kMaxConnections = 64;
// How often the accept loop wakes without events to join finished connection threads.
constexpr int kReapIntervalMs = 500;

std::string peerName(const sockaddr_in& peer) {
    return formatAddress(ntohl(peer.sin_addr.s_addr)) + ":" + std::to_string(ntohs(peer.sin_port));
}

}  // namespace

Server::Server(const Options& options, Log& log, const StopSignal& stop)
    : options_(options),
      log_(log),
      stop_(stop),
      registers_(options.identity),
      faults_(options.faults) {}

int Server::run() {
    if (options_.frameEnabled) ports_.push_back({Protocol::Frame, kFramePort, "frame", {}, {}});
    if (options_.commandEnabled) {
        ports_.push_back({Protocol::Command, kCommandPort, "command", {}, {}});
    }
    if (const int failure = openPorts(); failure != kExitOk) return failure;

    std::string line = "qvsim: listening on " + options_.address + " (";
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        line +=
            (i ? ", " : "") + std::string(ports_[i].name) + " " + std::to_string(ports_[i].number);
    }
    log_.notice(line + ")");

    const int result = acceptUntilStopped();
    log_.traffic("qvsim: stopped");
    return result;
}

int Server::openPorts() {
    // A blackhole never accepts, so the smallest queue is the quickest to fill.
    const int backlog = options_.blackhole ? 0 : SOMAXCONN;
    for (Port& port : ports_) {
        std::string error;
        port.listener = openListener(options_.addressValue, port.number, backlog, &error);
        if (!port.listener.valid()) {
            std::fprintf(stderr, "qvsim: %s\n", error.c_str());
            return kExitBindFailed;
        }
    }
    if (!options_.blackhole) return kExitOk;
    for (Port& port : ports_) {
        std::string error;
        if (!fillAcceptQueue(options_.addressValue, port.number, &port.fillers, &error)) {
            std::fprintf(stderr, "qvsim: %s\n", error.c_str());
            return kExitFailure;
        }
        log_.traffic(std::string(port.name) +
                     " blackhole fillers=" + std::to_string(port.fillers.size()));
    }
    return kExitOk;
}

int Server::acceptUntilStopped() {
    std::atomic<int> requestCount{0};
    SessionContext context{registers_, faults_, log_, stop_, options_.probeAnswer, requestCount};
    ConnectionPool pool;  // joined before the context goes away

    std::vector<pollfd> entries = {{stop_.fd(), POLLIN, 0}};
    if (!options_.blackhole) {
        for (const Port& port : ports_) entries.push_back({port.listener.get(), POLLIN, 0});
    }
    while (!stop_.requested()) {
        for (pollfd& entry : entries) entry.revents = 0;
        if (::poll(entries.data(), entries.size(), kReapIntervalMs) < 0 && errno != EINTR) {
            std::fprintf(stderr, "qvsim: poll failed: %s\n", std::strerror(errno));
            stop_.request();  // so that the sessions end and can be joined
            return kExitFailure;
        }
        pool.reapFinished();
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if (entries[i].revents & POLLIN) accept(ports_[i - 1], pool, context);
        }
    }
    return kExitOk;
}

void Server::accept(const Port& port, ConnectionPool& pool, SessionContext& context) {
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    UniqueFd client(::accept4(port.listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerSize,
                              SOCK_CLOEXEC));
    if (!client.valid()) return;
    if (pool.active() >= kMaxConnections) {
        log_.notice(std::string(port.name) + " refused peer=" + peerName(peer) +
                    " error=too-many-connections");
        return;
    }
    // Replies are a few bytes each and split replies go out byte by byte: send them at once.
    const int on = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    const std::string name = port.name;
    const std::string peerText = peerName(peer);
    log_.traffic(name + " connect peer=" + peerText);
    const Protocol protocol = port.protocol;
    pool.start(std::move(client), [&context, protocol, name, peerText](int fd) {
        if (protocol == Protocol::Frame) {
            serveFrameConnection(fd, context);
        } else {
            serveCommandConnection(fd, context);
        }
        context.log.traffic(name + " disconnect peer=" + peerText);
    });
}

}  // namespace qvsim
