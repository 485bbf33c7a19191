#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qvsim {
namespace {

// A loopback handshake completes in microseconds; a filler still pending after this long has
// had its SYN dropped because the queue is full.
constexpr int kHandshakeWaitMs = 200;
// Each round adds one filler to a port, so this limits both the rounds and the fillers per port.
constexpr int kMaxFillers = 8;

sockaddr_in socketAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address);
    return result;
}

// Returns text to append to the system's error message, or nothing when there is no advice for
// that error.
std::string bindHint(int error, std::uint16_t port) {
    switch (error) {
        case EACCES:
        case EPERM:
            // Port 7 is the one below 1024; say how to run without root.
            return port < 1024 ? " (ports below 1024 need root: add --no-command to serve port "
                                 "6653 alone, or run qvsim as root, or inside 'unshare -rn')"
                               : "";
        case EADDRINUSE:
            return " (another program is already listening there)";
        case EADDRNOTAVAIL:
            return " (the address does not belong to this machine)";
        default:
            return "";
    }
}

}  // namespace

std::string formatAddress(std::uint32_t address) {
    in_addr raw{};
    raw.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
}

UniqueFd openListener(std::uint32_t address, std::uint16_t port, int backlog, std::string* error,
                      bool shared) {
    const std::string where = formatAddress(address) + ":" + std::to_string(port);
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        *error = "cannot create a socket for " + where + ": " + std::strerror(errno);
        return {};
    }
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (shared) ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);

    const sockaddr_in local = socketAddress(address, port);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int bindError = errno;
        *error =
            "cannot bind " + where + ": " + std::strerror(bindError) + bindHint(bindError, port);
        return {};
    }
    if (::listen(listener.get(), backlog) != 0) {
        *error = "cannot listen on " + where + ": " + std::strerror(errno);
        return {};
    }
    return listener;
}

// A connected attempt shows that the queue still had room, an unanswered one that it is full. If a
// queue has room for one, the first round connects, the second is left pending, and the port keeps
// two fillers. Rounds go on only for ports that connected, and false is returned when an attempt
// fails or a port still connects in the last round.
bool fillAcceptQueues(std::vector<BlackholePort*>& ports, std::string* error) {
    std::vector<BlackholePort*> filling = ports;
    for (int round = 0; round < kMaxFillers && !filling.empty(); ++round) {
        // One connection attempt to each port still filling, all in flight together.
        std::vector<UniqueFd> attempts(filling.size());
        std::vector<pollfd> pending;
        std::vector<std::size_t> pendingIndex;
        for (std::size_t i = 0; i < filling.size(); ++i) {
            const sockaddr_in target = socketAddress(filling[i]->address, filling[i]->port);
            // Non-blocking, because a blocking connect to a full queue would hang here and hold up
            // the other ports.
            attempts[i].reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            const bool started =
                attempts[i].valid() &&
                (::connect(attempts[i].get(), reinterpret_cast<const sockaddr*>(&target),
                           sizeof target) == 0 ||
                 errno == EINPROGRESS);
            if (!started) {
                *error = "cannot fill the accept queue of " + formatAddress(filling[i]->address) +
                         ":" + std::to_string(filling[i]->port) + ": " + std::strerror(errno);
                return false;
            }
            pending.push_back({attempts[i].get(), POLLOUT, 0});
            // Runs parallel to pending: pendingIndex[k] is the position in filling of the port
            // behind pending[k]. Entries must be added and erased in both together.
            pendingIndex.push_back(i);
        }
        // Settled attempts leave the poll set; those still pending at the end were dropped.
        std::vector<bool> connected(filling.size(), false);
        // One deadline covers the whole round, so the wait does not grow with the number of ports;
        // the time left is worked out anew before each poll.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeWaitMs);
        while (!pending.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            const int ready =
                ::poll(pending.data(), pending.size(), static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            // Zero means that the time ran out, the expected end of a round in which some queue is
            // full.
            if (ready <= 0) break;
            // Goes backwards so that erasing entry k does not shift the entries still to be looked
            // at.
            for (std::size_t k = pending.size(); k-- > 0;) {
                if (pending[k].revents == 0) continue;
                const std::size_t i = pendingIndex[k];
                // An event only says that the attempt has settled. SO_ERROR tells how: 0 for a
                // connection, otherwise the reason it failed, such as a refusal.
                int soError = 0;
                socklen_t size = sizeof soError;
                ::getsockopt(pending[k].fd, SOL_SOCKET, SO_ERROR, &soError, &size);
                if (soError != 0) {
                    *error = "cannot fill the accept queue of " +
                             formatAddress(filling[i]->address) + ":" +
                             std::to_string(filling[i]->port) + ": " + std::strerror(soError);
                    return false;
                }
                connected[i] = true;
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
                pendingIndex.erase(pendingIndex.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        // A port whose attempt was left unanswered is full; the others are tried again. Every
        // attempt is kept: one left unanswered only because the machine was slow still fills the
        // queue when its handshake completes.
        std::vector<BlackholePort*> stillFilling;
        for (std::size_t i = 0; i < filling.size(); ++i) {
            filling[i]->fillers.push_back(std::move(attempts[i]));
            if (connected[i]) stillFilling.push_back(filling[i]);
        }
        filling = std::move(stillFilling);
    }
    // Empty means that each port has had an attempt left unanswered, or that there were no ports
    // to fill.
    if (filling.empty()) return true;
    *error = "the accept queue of " + formatAddress(filling.front()->address) + ":" +
             std::to_string(filling.front()->port) + " did not fill up after " +
             std::to_string(kMaxFillers) + " connections";
    return false;
}

}  // namespace qvsim
