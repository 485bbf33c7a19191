// Register access round trips over loopback against the simulator, per protocol and encoding.
// Run: build/linux/bench/register_access_bench (port 7 needs root for the command protocol).
// scripts/bench.sh runs bench/wire_bench, which sets these accesses against the raw limit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qvconnector.h"
#include "support/sim_process.h"

namespace {

// The simulator and one open connection to it. A null instance after construction means that one
// of the two failed. The destructor body runs before sim is destroyed, so the connection is closed
// while the simulator still exists.
struct OpenInstrument {
    std::unique_ptr<qvtest::SimProcess> sim;
    ConnectorInstance* instance = nullptr;

    explicit OpenInstrument(const std::vector<std::string>& simArgs, const std::string& salt)
        : sim(std::make_unique<qvtest::SimProcess>(simArgs, salt)) {
        if (!sim->running()) return;
        const ConnectorConfig config{QVCONNECTOR_ETHERNET, 0, 0};
        instance = qvconnector_createInstance(&config);
        if (!qvconnector_openConnection(instance, sim->address().c_str())) {
            qvconnector_destroyInstance(instance);
            instance = nullptr;
        }
    }
    ~OpenInstrument() {
        if (instance) qvconnector_closeConnection(instance);
        qvconnector_destroyInstance(instance);
    }
};

void runAccesses(benchmark::State& state, const std::vector<std::string>& simArgs, const char* salt,
                 int rw) {
    // Start-up and opening happen before the timing loop, so they are not part of the result.
    OpenInstrument instrument(simArgs, salt);
    if (instrument.instance == nullptr) {
        state.SkipWithError("simulator not reachable (port 7 needs root)");
        return;
    }
    // A write sends this value in every iteration; a read overwrites it.
    std::uint16_t value = 0x1234;
    for (auto _ : state) {
        if (!qvconnector_accessRegister(instrument.instance, rw, 0, 100, &value)) {
            state.SkipWithError("register access failed");
            // SkipWithError does not leave the loop by itself, hence the break.
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}

void FrameRead(benchmark::State& state) { runAccesses(state, {}, "frame-read", 0); }
void FrameWrite(benchmark::State& state) { runAccesses(state, {}, "frame-write", 1); }
// Without the frame port the open falls back to the command protocol, which is what this case and
// the next measure.
void CommandBinaryRead(benchmark::State& state) {
    runAccesses(state, {"--no-frame"}, "command-binary", 0);
}
void CommandTextRead(benchmark::State& state) {
    runAccesses(state, {"--no-frame", "--encoding", "text"}, "command-text", 0);
}

// Most of a round trip is spent waiting for the reply, which uses no processor time on this
// thread, so wall-clock time has to set the iteration count and the rate.
BENCHMARK(FrameRead)->UseRealTime();
BENCHMARK(FrameWrite)->UseRealTime();
BENCHMARK(CommandBinaryRead)->UseRealTime();
BENCHMARK(CommandTextRead)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
