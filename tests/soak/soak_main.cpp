// The soak: connector instances drive chaos-mode simulated instruments through the library's C
// interface, on the frame protocol and on the command protocol in both encodings, and every
// result is checked against the registers the instrument holds: each must be the true value or
// a failure, never a wrong value reported as success, and no call may run past its bound.
// At the end each simulator's saved registers are compared with what the soak believes.
//
//   soak [--accesses N] [--seed S] [--rate R] [--instruments K] [--seconds T] [--resync-ms MS]
//
// Exit status 0 when no wrong value, no call past its bound and no disagreement with the saved
// registers was found; 1 otherwise; 2 for a bad command line or a simulator that did not start.
#include <arpa/inet.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "soak_worker.h"
#include "support/sim_process.h"

namespace soak {
namespace {

// The defaults give 8 instruments on each of three links, hence 24 worker threads. horizonS has to
// outlast the latest moment at which a failed write can still be carried out. If it is too short,
// RegisterTruth drops a write that then lands, and a correct read is counted as a wrong value. The
// defaults leave 10 s against a longest chaos delay of 3 s.
struct SoakOptions {
    std::int64_t accesses = 100000;  // calls through the C interface, in all
    std::uint64_t seed = 1;
    double rate = 0.02;
    std::size_t instruments = 8;  // per protocol and encoding
    double seconds = 3600;
    int resyncMs = 2000;
    int chaosDelayMs = 3000;
    double horizonS = 10;
};

// args holds only what sets this link apart; run() appends the options common to all the
// simulators.
struct Config {
    const char* name;
    Protocol protocol;
    std::vector<std::string> args;
};

// The frame instrument's boot loader (page 15, where the soak's boot-loader writes go) answers
// its writes, which the library does not wait for.
const Config kConfigs[] = {
    {"frame",
     Protocol::Frame,
     {"--no-command", "--boot-loader-page", "15", "--answer-boot-loader"}},
    {"command-binary", Protocol::Command, {"--no-frame"}},
    {"command-text", Protocol::Command, {"--no-frame", "--encoding", "text"}},
};

// The sum is done in host byte order so that a carry moves into the next octet: a base whose last
// octet is 255, plus 1, ends in 0 with the third octet one higher. Instrument i of a simulator is
// reached at the base address plus i.
std::string offsetAddress(const std::string& base, std::size_t offset) {
    in_addr raw{};
    inet_pton(AF_INET, base.c_str(), &raw);
    raw.s_addr = htonl(ntohl(raw.s_addr) + static_cast<std::uint32_t>(offset));
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &raw, text, sizeof text);
    return text;
}

// The process id in the name keeps soaks running at the same time from sharing files. An empty
// TMPDIR is treated like an unset one.
std::string scratchPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/qvsoak_" + std::to_string(::getpid()) + "_" +
           name;
}

// The same form is used for the register keys in the state file and for looking them up in the
// saved file, so the two uses must change together. 0x0A00 gives "0x0a00", which with its
// terminator takes 7 of the 8 characters.
std::string hex16(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// One simulator process with its instruments. The vectors run in parallel: index i is the same
// instrument in setups, registers, reports and truths. The workers hold references into setups and
// reports, so neither may be resized while threads run.
struct Lane {
    const Config* config;
    std::unique_ptr<qvtest::SimProcess> sim;
    std::string statePath, savePath;
    std::vector<WorkerSetup> setups;
    std::vector<std::map<std::uint16_t, std::uint16_t>> registers;
    std::vector<WorkerReport> reports;
    std::vector<RegisterTruth> truths;
};

// Compares the simulator's saved registers with the truth; returns the disagreements.
std::uint64_t compareSaved(const Lane& lane, std::vector<std::string>* notes) {
    std::ifstream in(lane.savePath);
    // Parsing with exceptions turned off yields a discarded value for a missing or broken file.
    // That counts as one disagreement, so a simulator that saved nothing usable makes the soak
    // fail.
    const auto document = nlohmann::json::parse(in, nullptr, false);
    if (document.is_discarded() || !document.contains("instruments")) {
        notes->push_back(std::string(lane.config->name) + ": no saved registers to compare");
        return 1;
    }
    std::uint64_t disagreements = 0;
    const auto& instruments = document["instruments"];
    for (std::size_t i = 0; i < lane.truths.size() && i < instruments.size(); ++i) {
        const auto& saved = instruments[i]["registers"];
        for (const auto& [word, initial] : lane.registers[i]) {
            (void)initial;
            const std::string key = hex16(word);
            // A register left out of the saved file is taken as zero. The initial values are all
            // nonzero, so one that vanished without a matching write is reported.
            const auto value =
                saved.contains(key) ? saved[key].get<std::uint16_t>() : std::uint16_t{0};
            // Any value still possible is accepted, including that of a failed write, and a
            // forgotten register accepts everything.
            if (lane.truths[i].mayHold(word, value)) continue;
            ++disagreements;
            if (notes->size() < 20) {
                notes->push_back(std::string(lane.config->name) + " instrument " +
                                 std::to_string(i) + ": register " + key + " holds " +
                                 hex16(value) + ", which the soak ruled out");
            }
        }
    }
    return disagreements;
}

// Starts one simulator per configuration, runs a thread per instrument until the call budget or
// the time is used up, then stops the simulators, adds up the reports and compares the saved
// registers. The result is the exit status. No worker starts until every lane is in place, so
// moving lanes within the vector cannot disturb a thread.
int run(const SoakOptions& options) {
    Bounds bounds;
    bounds.resyncS = options.resyncMs / 1000.0;
    std::vector<Lane> lanes;
    for (const Config& config : kConfigs) {
        Lane lane;
        lane.config = &config;
        lane.statePath = scratchPath(std::string(config.name) + "_state.json");
        lane.savePath = scratchPath(std::string(config.name) + "_saved.json");
        nlohmann::json instruments = nlohmann::json::array();
        for (std::size_t i = 0; i < options.instruments; ++i) {
            // The address stays empty until the simulator runs and can give it. The seed differs
            // for each worker because instrument numbers stay below the step of 1009 between
            // lanes: seed 1, lane 2, instrument 3 gives 1000003 + 2018 + 3 = 1002024.
            WorkerSetup setup{config.name,
                              config.protocol,
                              "",
                              i,
                              options.seed * 1000003 + lanes.size() * 1009 + i,
                              bounds,
                              std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.horizonS))};
            // Lane number and instrument number fill the two low bytes, so lane 1, instrument 5
            // gets 0x0A000105. This is the address held in the registers, not the one the worker
            // connects to.
            const auto ip = static_cast<std::uint32_t>(0x0A000000 | lanes.size() << 8 | i);
            lane.registers.push_back(initialRegisters(setup, ip));
            nlohmann::json registers = nlohmann::json::object();
            for (const auto& [word, value] : lane.registers.back()) registers[hex16(word)] = value;
            instruments.push_back({{"registers", registers}});
            lane.setups.push_back(setup);
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the simulator is started with its path.
        std::ofstream(lane.statePath) << nlohmann::json{{"instruments", instruments}}.dump();

        std::vector<std::string> args = config.args;
        for (const std::string& arg :
             {std::string("--count"), std::to_string(options.instruments), std::string("--chaos"),
              std::to_string(options.seed + lanes.size()), std::string("--chaos-rate"),
              std::to_string(options.rate), std::string("--chaos-delay"),
              std::to_string(options.chaosDelayMs), std::string("--state"), lane.statePath,
              std::string("--save"), lane.savePath}) {
            args.push_back(arg);
        }
        lane.sim = std::make_unique<qvtest::SimProcess>(args, std::string("soak-") + config.name);
        // A skipped lane is not added, so the next configuration takes its lane number, and with
        // it its seeds and register addresses.
        if (lane.sim->needsRoot()) {
            std::printf("%s: skipped, port 7 needs root\n", config.name);
            continue;
        }
        if (!lane.sim->running()) {
            std::fprintf(stderr, "soak: qvsim did not start: %s\n", lane.sim->failure().c_str());
            return 2;
        }
        for (std::size_t i = 0; i < options.instruments; ++i) {
            lane.setups[i].address = offsetAddress(lane.sim->address(), i);
        }
        lane.reports.resize(options.instruments);
        // RegisterTruth has no default constructor, so the slots are filled with empty ones, which
        // the threads replace with what their workers learned.
        lane.truths.assign(options.instruments, RegisterTruth(Clock::duration::zero()));
        lanes.push_back(std::move(lane));
    }

    std::printf(
        "soak: seed %llu, %lld calls, chaos rate %.3f, %zu instruments on each of %zu links\n",
        static_cast<unsigned long long>(options.seed), static_cast<long long>(options.accesses),
        options.rate, options.instruments, lanes.size());
    std::fflush(stdout);
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options.seconds));
    // The budget is the one thing the workers change in common, hence atomic. Every other write
    // goes to the thread's own report and truth, which this thread reads only after the joins.
    std::atomic<std::int64_t> budget(options.accesses);
    std::vector<std::thread> threads;
    for (Lane& lane : lanes) {
        for (std::size_t i = 0; i < lane.setups.size(); ++i) {
            // i is captured by value because the loop goes on changing it, while lane refers to an
            // element of lanes, which does not change size before the joins.
            threads.emplace_back([&lane, i, &budget, deadline] {
                lane.truths[i] = runWorker(lane.setups[i], lane.registers[i], budget, deadline,
                                           &lane.reports[i]);
            });
        }
    }
    for (std::thread& thread : threads) thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();

    // Totals, per operation and overall.
    std::map<std::string, OperationStats> operations;
    std::uint64_t accesses = 0, wrong = 0, pastBound = 0, unchecked = 0, disagreements = 0;
    std::vector<Finding> findings;
    std::vector<std::string> savedNotes;
    for (Lane& lane : lanes) {
        // The simulator is stopped before its saved registers are read, and the files are removed
        // only after the comparison.
        lane.sim->stop(5000);
        for (const WorkerReport& report : lane.reports) {
            for (const auto& [name, stats] : report.operations) {
                // The first report that mentions an operation creates its total at this point.
                // Calls and failures add up across workers, while the longest time is a maximum.
                OperationStats& total = operations[name];
                total.calls += stats.calls;
                total.failures += stats.failures;
                total.longestS = std::max(total.longestS, stats.longestS);
            }
            accesses += report.accesses;
            wrong += report.wrongValues;
            pastBound += report.pastBound;
            unchecked += report.unchecked;
            findings.insert(findings.end(), report.findings.begin(), report.findings.end());
        }
        disagreements += compareSaved(lane, &savedNotes);
        std::remove(lane.statePath.c_str());
        std::remove(lane.savePath.c_str());
    }

    // These totals include opening and closing connections, which take nothing from the budget, so
    // they can exceed --accesses.
    std::uint64_t calls = 0, failures = 0;
    double longest = 0;
    std::string longestName;
    std::printf("\n%-26s %10s %10s %12s\n", "operation", "calls", "failures", "longest (s)");
    for (const auto& [name, stats] : operations) {
        std::printf("%-26s %10llu %10llu %12.3f\n", name.c_str(),
                    static_cast<unsigned long long>(stats.calls),
                    static_cast<unsigned long long>(stats.failures), stats.longestS);
        calls += stats.calls;
        failures += stats.failures;
        if (stats.longestS > longest) {
            longest = stats.longestS;
            longestName = name;
        }
    }
    std::printf("\ncalls          %llu (register accesses %llu) in %.0f s\n",
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(accesses),
                elapsed);
    std::printf("failures       %llu\n", static_cast<unsigned long long>(failures));
    std::printf("wrong values   %llu\n", static_cast<unsigned long long>(wrong));
    std::printf("past bound     %llu\n", static_cast<unsigned long long>(pastBound));
    std::printf("longest call   %.3f s (%s)\n", longest, longestName.c_str());
    std::printf(
        "not judged     %llu (compatible-mode reads of an address a failed change "
        "may have left in any state)\n",
        static_cast<unsigned long long>(unchecked));
    std::printf("saved registers ruled out %llu\n", static_cast<unsigned long long>(disagreements));
    // The first findings of each worker, up to a screenful in all.
    constexpr std::size_t kShown = 30;
    for (std::size_t i = 0; i < findings.size() && i < kShown; ++i) {
        std::printf("%s: %s\n", findings[i].what.c_str(), findings[i].detail.c_str());
    }
    if (findings.size() > kShown) std::printf("(%zu more findings)\n", findings.size() - kShown);
    for (const std::string& note : savedNotes) std::printf("saved registers: %s\n", note.c_str());
    if (!findings.empty()) {
        std::printf(
            "repeat with: soak --seed %llu --rate %g --instruments %zu (call numbers "
            "count each worker's steps)\n",
            static_cast<unsigned long long>(options.seed), options.rate, options.instruments);
    }
    // Failed calls alone do not fail the soak, since chaos is expected to cause them.
    return wrong == 0 && pastBound == 0 && disagreements == 0 ? 0 : 1;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
    soak::SoakOptions options;
    CLI::App app("Soak of the connector library against chaos-mode simulated instruments", "soak");
    app.add_option("--accesses", options.accesses, "calls through the C interface, in all")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{1} << 40));
    app.add_option("--seed", options.seed, "seed of the simulators' chaos and the calls");
    app.add_option("--rate", options.rate, "share of replies that misbehave")
        ->check(CLI::Range(0.0, 1.0));
    // The upper limit of 200 keeps the instrument number within the low byte of the register
    // address and below the seed step in run().
    app.add_option("--instruments", options.instruments,
                   "instruments (and threads) per protocol and encoding")
        ->check(CLI::Range(1, 200));
    app.add_option("--seconds", options.seconds, "stop after this long even if calls remain")
        ->check(CLI::PositiveNumber);
    app.add_option("--resync-ms", options.resyncMs,
                   "the library's documented bound for bringing a link back in step, added to "
                   "each access's 2 s")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--chaos-delay", options.chaosDelayMs, "longest late or split reply")
        ->check(CLI::Range(1, 600000));
    app.add_option("--horizon", options.horizonS,
                   "seconds a failed write may still land on the instrument")
        ->check(CLI::PositiveNumber);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also reports --help by throwing, and exit() then prints the help and returns 0.
        // Real command line errors are mapped to 2, which keeps them apart from the 1 for a failed
        // soak.
        return app.exit(error) == 0 ? 0 : 2;
    }
    return soak::run(options);
}
