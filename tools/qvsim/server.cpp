#include "server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command_session.h"
#include "connection_pool.h"
#include "frame_session.h"
#include "listener.h"
#include "session_context.h"
#include "state_file.h"

namespace qvsim {
namespace {

// More simultaneous connections per instrument than any host program opens; beyond it new
// ones are closed.
constexpr std::size_t kMaxConnectionsPerInstrument = 64;
// How often the accept loop wakes without events to join finished connection threads.
constexpr int kReapIntervalMs = 500;
// How often, with --follow-address, the loop looks for instruments whose address changed.
constexpr int kFollowIntervalMs = 20;

// The socket address is in network byte order, so both parts are swapped to host order before they
// are formatted.
std::string peerName(const sockaddr_in& peer) {
    return formatAddress(ntohl(peer.sin_addr.s_addr)) + ":" + std::to_string(ntohs(peer.sin_port));
}

// A blackhole keeps a listener and its fillers open for each port: with many instruments that
// is more descriptors than the usual soft limit, so it is raised to the hard one.
void raiseDescriptorLimit() {
    // Failure is not reported here: the old limit stays, and opening the ports goes on with it.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Fills the accept queues of these listeners, or says why not.
int fillBlackholes(std::vector<BlackholePort*>& blackholes) {
    std::string error;
    if (fillAcceptQueues(blackholes, &error)) return kExitOk;
    std::fprintf(stderr, "qvsim: %s\n", error.c_str());
    return kExitFailure;
}

}  // namespace

struct Server::Instrument {
    Instrument(std::size_t index, std::uint32_t address, RegisterFile* external,
               const InstrumentIdentity& identity)
        : index(index),
          address(address),
          addressText(formatAddress(address)),
          owned(external ? nullptr : std::make_unique<RegisterFile>(identity)),
          registers(external ? *external : *owned),
          registerAddress(addressIn(registers)) {}

    static std::uint32_t addressIn(RegisterFile& registers) {
        return static_cast<std::uint32_t>(registers.read(reg::kIpHigh)) << 16 |
               registers.read(reg::kIpLow);
    }

    std::size_t index;
    std::uint32_t address;    // where its listeners are (or were to be) bound
    std::string addressText;  // the address it started on, which names it in the log
    std::unique_ptr<RegisterFile> owned;
    RegisterFile& registers;
    std::uint32_t registerAddress;  // the address its registers held when last looked at
    std::vector<Port> ports;
    std::unique_ptr<SessionContext> context;
};

Server::Server(const Options& options, Log& log, const StopSignal& stop)
    : options_(options), log_(log), stop_(stop), faults_(options.faults), chaos_(options.chaos) {
    for (std::size_t i = 0; i < options.count; ++i) {
        addInstrument(i, options.addressValue + static_cast<std::uint32_t>(i), nullptr);
    }
}

Server::Server(const Options& options, Log& log, const StopSignal& stop,
               const std::vector<RegisterFile*>& registers)
    : options_(options),
      log_(log),
      stop_(stop),
      faults_(options.faults),
      chaos_(options.chaos),
      externalRegisters_(true) {
    for (std::size_t i = 0; i < registers.size(); ++i) {
        addInstrument(i, Instrument::addressIn(*registers[i]), registers[i]);
    }
}

void Server::addInstrument(std::size_t i, std::uint32_t address, RegisterFile* external) {
    auto instrument = std::make_unique<Instrument>(i, address, external, identityOf(options_, i));
    if (options_.frameEnabled) {
        instrument->ports.push_back({Protocol::Frame, kFramePort, "frame", {}, {}});
    }
    if (options_.commandEnabled) {
        instrument->ports.push_back({Protocol::Command, kCommandPort, "command", {}, {}});
    }
    // With several instruments each line names the one it is about.
    const bool several = options_.count > 1 || externalRegisters_;
    const std::string prefix = several ? instrument->addressText + " " : "";
    if (externalRegisters_) instrument->addressText = "instrument " + std::to_string(i);
    instrument->context.reset(new SessionContext{
        instrument->registers, faults_, chaos_, log_, stop_, options_.probeAnswer,
        options_.bootLoader, i, externalRegisters_ ? instrument->addressText + " " : prefix});
    instruments_.push_back(std::move(instrument));
}

// Defined here because the header only declares Instrument, and destroying the unique_ptrs needs
// the complete type.
Server::~Server() = default;

int Server::run(const std::function<void(int)>& listening) {
    int opened = loadState();
    if (opened == kExitOk) opened = openPorts();
    if (listening) listening(opened);
    if (opened != kExitOk) return opened;

    for (const auto& instrument : instruments_) {
        if (!instrument->ports.empty() && !instrument->ports.front().listener.valid()) continue;
        std::string line = "qvsim: listening on " + formatAddress(instrument->address) + " (";
        for (std::size_t i = 0; i < instrument->ports.size(); ++i) {
            const Port& port = instrument->ports[i];
            line += (i ? ", " : "") + std::string(port.name) + " " + std::to_string(port.number);
        }
        log_.notice(line + ")");
    }

    const int result = acceptUntilStopped();
    log_.traffic("qvsim: stopped");
    const int saved = saveState();
    return result != kExitOk ? result : saved;
}

// Entries are in instrument order, which is how the state file matches its list to instruments.
// The pointers are borrowed from instruments_ and allow writing, although this method is const.
std::vector<InstrumentRegisters> Server::registersOfAll() const {
    std::vector<InstrumentRegisters> all;
    for (const auto& instrument : instruments_) {
        all.push_back({instrument->addressText, &instrument->registers});
    }
    return all;
}

int Server::loadState() {
    if (options_.statePath.empty() || externalRegisters_) return kExitOk;
    std::string error;
    if (qvsim::loadState(options_.statePath, registersOfAll(), &error)) return kExitOk;
    std::fprintf(stderr, "qvsim: %s\n", error.c_str());
    return kExitUsage;
}

int Server::saveState() {
    if (options_.savePath.empty() || externalRegisters_) return kExitOk;
    std::string error;
    if (qvsim::saveState(options_.savePath, registersOfAll(), &error)) return kExitOk;
    std::fprintf(stderr, "qvsim: %s\n", error.c_str());
    return kExitFailure;
}

bool Server::bindInstrument(Instrument& instrument, int backlog, std::string* error) {
    for (Port& port : instrument.ports) port.listener.reset();
    for (Port& port : instrument.ports) {
        port.listener =
            openListener(instrument.address, port.number, backlog, error, sharedPorts());
        if (!port.listener.valid()) {
            for (Port& bound : instrument.ports) bound.listener.reset();
            return false;
        }
    }
    return true;
}

int Server::openPorts() {
    if (options_.blackhole) raiseDescriptorLimit();
    // A blackhole never accepts, so the smallest queue is the quickest to fill.
    const int backlog = options_.blackhole ? 0 : SOMAXCONN;
    for (const auto& instrument : instruments_) {
        std::string error;
        if (bindInstrument(*instrument, backlog, &error)) continue;
        // An emulated instrument whose address is not this machine's is simply not reachable.
        if (externalRegisters_) {
            instrument->context->notice("not reachable over TCP: " + error);
            continue;
        }
        std::fprintf(stderr, "qvsim: %s\n", error.c_str());
        return kExitBindFailed;
    }
    if (options_.quietNetwork) {
        if (const int failure = openQuietNetwork(); failure != kExitOk) return failure;
    }
    if (!options_.blackhole) return kExitOk;
    // Every port is a blackhole before qvsim says it is listening.
    std::vector<BlackholePort*> blackholes;
    for (const auto& instrument : instruments_) {
        for (Port& port : instrument->ports) {
            port.blackhole.address = instrument->address;
            port.blackhole.port = port.number;
            blackholes.push_back(&port.blackhole);
        }
    }
    if (const int failure = fillBlackholes(blackholes); failure != kExitOk) return failure;
    for (const auto& instrument : instruments_) {
        for (const Port& port : instrument->ports) {
            instrument->context->traffic(std::string(port.name) + " blackhole fillers=" +
                                         std::to_string(port.blackhole.fillers.size()));
        }
    }
    return kExitOk;
}

// The wildcard listeners are filled through an address that no instrument is expected to hold.
constexpr std::uint32_t kQuietFillAddress = 0x7FFFFFFE;  // 127.255.255.254

int Server::openQuietNetwork() {
    std::vector<BlackholePort*> blackholes;
    const std::pair<bool, std::uint16_t> wanted[] = {{options_.frameEnabled, kFramePort},
                                                     {options_.commandEnabled, kCommandPort}};
    for (const auto& [enabled, number] : wanted) {
        if (!enabled) continue;
        quietPorts_.push_back({Protocol::Frame, number, "quiet", {}, {}});
    }
    for (Port& port : quietPorts_) {
        std::string error;
        port.listener = openListener(0, port.number, 0, &error, true);
        if (!port.listener.valid()) {
            std::fprintf(stderr, "qvsim: %s\n", error.c_str());
            return kExitBindFailed;
        }
        port.blackhole.address = kQuietFillAddress;
        port.blackhole.port = port.number;
        blackholes.push_back(&port.blackhole);
    }
    return fillBlackholes(blackholes);
}

bool Server::followAddresses() {
    bool moved = false;
    for (const auto& instrument : instruments_) {
        const std::uint32_t now = Instrument::addressIn(instrument->registers);
        if (now == instrument->registerAddress) continue;
        instrument->registerAddress = now;
        instrument->address = now;
        moved = true;
        std::string error;
        if (bindInstrument(*instrument, SOMAXCONN, &error)) {
            instrument->context->notice("qvsim: moved to " + formatAddress(now));
        } else {
            instrument->context->notice("qvsim: moved to " + formatAddress(now) +
                                        ", not reachable over TCP there: " + error);
        }
    }
    return moved;
}

int Server::acceptUntilStopped() {
    ConnectionPool pool;  // joined before the instruments go away

    struct Source {
        Port* port;
        SessionContext* context;
    };
    std::vector<pollfd> entries;
    std::vector<Source> sources;
    auto collect = [&] {
        entries = {{stop_.fd(), POLLIN, 0}};
        sources = {{nullptr, nullptr}};
        if (options_.blackhole) return;
        for (const auto& instrument : instruments_) {
            for (Port& port : instrument->ports) {
                if (!port.listener.valid()) continue;
                entries.push_back({port.listener.get(), POLLIN, 0});
                sources.push_back({&port, instrument->context.get()});
            }
        }
    };
    collect();
    const int wakeMs = options_.followAddress ? kFollowIntervalMs : kReapIntervalMs;
    while (!stop_.requested()) {
        if (options_.followAddress && followAddresses()) collect();
        for (pollfd& entry : entries) entry.revents = 0;
        if (::poll(entries.data(), entries.size(), wakeMs) < 0 && errno != EINTR) {
            std::fprintf(stderr, "qvsim: poll failed: %s\n", std::strerror(errno));
            stop_.request();  // so that the sessions end and can be joined
            return kExitFailure;
        }
        pool.reapFinished();
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if (entries[i].revents & POLLIN) accept(*sources[i].port, pool, *sources[i].context);
        }
    }
    return kExitOk;
}

void Server::accept(Port& port, ConnectionPool& pool, SessionContext& context) {
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    UniqueFd client(::accept4(port.listener.get(), reinterpret_cast<sockaddr*>(&peer), &peerSize,
                              SOCK_CLOEXEC));
    if (!client.valid()) return;
    // The limit covers the whole pool, not each instrument separately: 3 instruments allow 192
    // connections, however they are spread. A refused client is closed when the UniqueFd goes out
    // of scope, and it uses up no connection number.
    if (pool.active() >= kMaxConnectionsPerInstrument * instruments_.size()) {
        context.notice(std::string(port.name) + " refused peer=" + peerName(peer) +
                       " error=too-many-connections");
        return;
    }
    // Replies are a few bytes each and split replies go out byte by byte: send them at once.
    const int on = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    const std::string name = port.name;
    const std::string peerText = peerName(peer);
    // Numbers start at 1 for each port. Only the accept thread touches the counter, so it needs no
    // lock. Chaos draws depend on this number, so the order of connections on a port decides what
    // they get.
    const std::uint64_t connection = ++port.accepted;
    context.traffic(name + " connect peer=" + peerText);
    const Protocol protocol = port.protocol;
    // The strings, number and protocol are copied because the thread outlives this call. The
    // context is captured by reference and must outlive the thread, which holds as long as the
    // pool is joined before instruments_ is destroyed.
    pool.start(std::move(client), [&context, protocol, connection, name, peerText](int fd) {
        if (protocol == Protocol::Frame) {
            serveFrameConnection(fd, connection, context);
        } else {
            serveCommandConnection(fd, connection, context);
        }
        context.traffic(name + " disconnect peer=" + peerText);
    });
}

}  // namespace qvsim
