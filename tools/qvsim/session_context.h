// What every connection session shares with the rest of the process.
#pragma once

#include <atomic>

#include "faults.h"
#include "log.h"
#include "options.h"
#include "register_file.h"
#include "stop_signal.h"

namespace qvsim {

struct SessionContext {
    RegisterFile& registers;
    const FaultPlan& faults;
    Log& log;
    const StopSignal& stop;
    ProbeAnswer probeAnswer;
    // Register requests of every connection so far, counted together so that a fault placed on
    // request K stays there when a client reconnects.
    std::atomic<int>& requestCount;
};

// Appends " fault=..." to a log line when any fault shapes the reply.
inline std::string withFaults(std::string line, const ActiveFaults& faults) {
    if (faults.any()) line += " fault=" + faults.describe();
    return line;
}

}  // namespace qvsim
