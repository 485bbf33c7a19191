// What every connection session shares with the rest of the process: the instrument it serves
// and the process-wide settings.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "chaos.h"
#include "faults.h"
#include "log.h"
#include "options.h"
#include "register_file.h"
#include "stop_signal.h"

namespace qvsim {

struct SessionContext {
    RegisterFile& registers;
    const FaultPlan& faults;
    const Chaos& chaos;
    Log& log;
    const StopSignal& stop;
    ProbeAnswer probeAnswer;
    BootLoaderSettings bootLoader;
    std::size_t instrument;  // index under --count
    std::string logPrefix;   // "" for one instrument; "127.0.0.6 " when there are several
    // Register requests of every connection so far, counted together so that a --fault rule
    // placed on request K stays there when a client reconnects.
    std::atomic<int> requestCount{0};

    void traffic(const std::string& line) const { log.traffic(logPrefix + line); }
    void notice(const std::string& line) const { log.notice(logPrefix + line); }

    // The faults for the next register request, the connectionRequest-th of its connection:
    // the --fault rules where they apply (they count requests over all connections), else the
    // chaos draw (which counts them per connection, so that it does not depend on how the
    // requests of overlapping connections interleave).
    ActiveFaults faultsFor(bool command, std::uint64_t connection, int connectionRequest,
                           std::size_t replySize) {
        ActiveFaults active = faults.forRequest(++requestCount);
        if (active.any() || !chaos.enabled()) return active;
        return chaos.forRequest({instrument, command, connection, connectionRequest}, replySize);
    }
};

// Appends " fault=..." to a log line when any fault shapes the reply.
inline std::string withFaults(std::string line, const ActiveFaults& faults) {
    if (faults.any()) line += " fault=" + faults.describe();
    return line;
}

}  // namespace qvsim
