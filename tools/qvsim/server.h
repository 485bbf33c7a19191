// The simulator's listening side: opens the enabled ports of every instrument, announces
// readiness, accepts and hands each connection to its protocol session until a stop is
// requested, then saves the registers when asked to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "chaos.h"
#include "faults.h"
#include "listener.h"
#include "log.h"
#include "options.h"
#include "register_file.h"
#include "state_file.h"
#include "stop_signal.h"
#include "unique_fd.h"

namespace qvsim {

// Exit codes of the program.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitBindFailed = 3;

class ConnectionPool;
struct SessionContext;

// With --follow-address the listeners of an instrument move whenever the address its registers
// 3/4 hold changes, by any write over any connection (or, under qvsim usb, by a USB network
// write): the accept loop looks every 20 ms, closes the old listeners and binds the new address.
// Connections already made stay. An address that cannot be bound (not this machine's) leaves the
// instrument unreachable over TCP until its address changes again. With --quiet-network, a
// wildcard listener on each served port, its accept queue kept full, makes every other local
// address silent there; every listener then shares its port (SO_REUSEPORT), so that the
// instruments' own addresses still answer.
class Server {
  public:
    Server(const Options& options, Log& log, const StopSignal& stop);
    // Serves instruments whose registers live elsewhere (qvsim usb's emulated instruments, which
    // USB and TCP then share): instrument i uses registers[i], listens where its registers'
    // address says and follows it. No state file is read or written.
    Server(const Options& options, Log& log, const StopSignal& stop,
           const std::vector<RegisterFile*>& registers);
    ~Server();

    // Serves until a stop is requested; returns the program's exit code. `listening` is called
    // once, before the first connection is accepted, with kExitOk when every port is bound, or
    // with the exit code of the failure that ends the run.
    int run(const std::function<void(int)>& listening = nullptr);

  private:
    enum class Protocol { Frame, Command };
    struct Port {
        Protocol protocol;
        std::uint16_t number;
        const char* name;
        UniqueFd listener;
        BlackholePort blackhole;     // blackhole mode only
        std::uint64_t accepted = 0;  // connections so far, to number the next one
    };
    struct Instrument;

    void addInstrument(std::size_t index, std::uint32_t address, RegisterFile* external);
    std::vector<InstrumentRegisters> registersOfAll() const;
    bool sharedPorts() const { return options_.followAddress || options_.quietNetwork; }
    // Binds the ports of one instrument at its address; false (with *error) when one fails.
    bool bindInstrument(Instrument& instrument, int backlog, std::string* error);
    int openQuietNetwork();
    // Moves the listeners of every instrument whose address registers changed; true when any did.
    bool followAddresses();
    int loadState();
    // Binds every enabled port (and fills the queues of a blackhole); an exit code on failure.
    int openPorts();
    // Accepts and serves connections until a stop is requested.
    int acceptUntilStopped();
    void accept(Port& port, ConnectionPool& pool, SessionContext& context);
    int saveState();

    const Options& options_;
    Log& log_;
    const StopSignal& stop_;
    FaultPlan faults_;
    Chaos chaos_;
    std::vector<std::unique_ptr<Instrument>> instruments_;
    std::vector<Port> quietPorts_;  // --quiet-network: the wildcard listeners
    bool externalRegisters_ = false;
};

}  // namespace qvsim
