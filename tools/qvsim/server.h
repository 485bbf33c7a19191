// The simulator's listening side: opens the enabled ports of every instrument, announces
// readiness, accepts and hands each connection to its protocol session until a stop is
// requested, then saves the registers when asked to.
#pragma once

#include <cstdint>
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

class Server {
  public:
    Server(const Options& options, Log& log, const StopSignal& stop);
    ~Server();

    // Serves until a stop is requested; returns the program's exit code.
    int run();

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

    std::vector<InstrumentRegisters> registersOfAll() const;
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
};

}  // namespace qvsim
