#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace qvsim {
namespace {

// A loopback handshake completes in microseconds; a filler still pending after this long has
// had its SYN dropped because the queue is full.
constexpr int kHandshakeWaitMs = 200;
constexpr int kMaxFillers = 8;

sockaddr_in socketAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = htonl(address);
    return result;
}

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

enum class FillerState { Connected, Pending, Failed };

FillerState connectFiller(const sockaddr_in& target, UniqueFd* filler) {
    filler->reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!filler->valid()) return FillerState::Failed;
    const auto* raw = reinterpret_cast<const sockaddr*>(&target);
    if (::connect(filler->get(), raw, sizeof target) == 0) return FillerState::Connected;
    if (errno != EINPROGRESS) return FillerState::Failed;

    pollfd entry{filler->get(), POLLOUT, 0};
    if (::poll(&entry, 1, kHandshakeWaitMs) == 0) return FillerState::Pending;
    int soError = 0;
    socklen_t size = sizeof soError;
    ::getsockopt(filler->get(), SOL_SOCKET, SO_ERROR, &soError, &size);
    if (soError == 0) return FillerState::Connected;
    errno = soError;
    return FillerState::Failed;
}

}  // namespace

std::string formatAddress(std::uint32_t address) {
    in_addr raw{};
    raw.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
}

UniqueFd openListener(std::uint32_t address, std::uint16_t port, int backlog, std::string* error) {
    const std::string where = formatAddress(address) + ":" + std::to_string(port);
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) {
        *error = "cannot create a socket for " + where + ": " + std::strerror(errno);
        return {};
    }
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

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

bool fillAcceptQueue(std::uint32_t address, std::uint16_t port, std::vector<UniqueFd>* fillers,
                     std::string* error) {
    const sockaddr_in target = socketAddress(address, port);
    for (int attempt = 0; attempt < kMaxFillers; ++attempt) {
        UniqueFd filler;
        switch (connectFiller(target, &filler)) {
            case FillerState::Connected:
                fillers->push_back(std::move(filler));
                break;
            case FillerState::Pending:
                return true;  // the probe's SYN was dropped: queue full
            case FillerState::Failed:
                *error = "cannot fill the accept queue of " + formatAddress(address) + ":" +
                         std::to_string(port) + ": " + std::strerror(errno);
                return false;
        }
    }
    *error = "the accept queue of " + formatAddress(address) + ":" + std::to_string(port) +
             " did not fill up after " + std::to_string(kMaxFillers) + " connections";
    return false;
}

}  // namespace qvsim
