// One soak worker: a connector instance driving one simulated instrument through the library's
// C interface with a seeded mix of operations, checking every result against the truth it keeps
// of the instrument's registers and every call's duration against its bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "register_truth.h"

namespace soak {

enum class Protocol { Frame, Command };

struct Bounds {
    double accessS = 2.0;  // one register access
    double resyncS = 0.0;  // added to each access, which may first bring its link back in step
    double openS = 12.0;
    double slackS = 0.5;  // scheduling and loopback latitude on top of every bound
};

struct WorkerSetup {
    std::string config;  // "frame", "command-binary", "command-text"
    Protocol protocol;
    std::string address;
    std::size_t instrument;  // index in its simulator
    std::uint64_t seed;
    Bounds bounds;
    Clock::duration horizon;
};

// A result the truth rules out, or a call past its bound: enough to repeat it.
struct Finding {
    std::string what;  // "wrong value" or "past bound"
    std::string detail;
};

struct OperationStats {
    std::uint64_t calls = 0;
    std::uint64_t failures = 0;
    double longestS = 0;
};

struct WorkerReport {
    std::map<std::string, OperationStats> operations;
    std::uint64_t accesses = 0;  // register accesses the calls make
    std::uint64_t wrongValues = 0;
    std::uint64_t pastBound = 0;
    std::uint64_t unchecked = 0;  // results that could not be judged (see soak_worker.cpp)
    std::vector<Finding> findings;
};

// The registers the worker writes and reads, with their power-on values, for the state file.
std::map<std::uint16_t, std::uint16_t> initialRegisters(const WorkerSetup& setup, std::uint32_t ip);

// Runs until the shared call budget is spent or the deadline passes. Returns the truth for the
// final comparison with the simulator's saved registers.
RegisterTruth runWorker(const WorkerSetup& setup,
                        const std::map<std::uint16_t, std::uint16_t>& registers,
                        std::atomic<std::int64_t>& budget, Clock::time_point deadline,
                        WorkerReport* report);

}  // namespace soak
