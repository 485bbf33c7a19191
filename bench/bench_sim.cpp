/*
 * Starts a qvsim process on an address worked out from an index and holds the constructor until
 * the process prints its listening line or five seconds pass, keeping the reason when that fails.
 */
#include "bench_sim.h"

namespace qvbench {
namespace {

constexpr int kListenTimeoutMs = 5000;
constexpr const char* kListeningPrefix = "qvsim: listening on ";

}  // namespace

std::string benchAddress(int index) {
    return "127.77." + std::to_string(index / 254) + "." + std::to_string(1 + index % 254);
}

BenchSim::BenchSim(int index, const std::vector<std::string>& args)
    : address_(benchAddress(index)), child_(std::make_unique<qvtest::ChildProcess>()) {
    std::vector<std::string> argv = {QVSIM_PATH, "--address", address_};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!child_->spawn(argv, &failure_)) return;
    running_ =
        child_->output().waitUntil(kListenTimeoutMs, [](const std::vector<std::string>& lines) {
            for (const std::string& line : lines) {
                if (line.rfind(kListeningPrefix, 0) == 0) return true;
            }
            return false;
        });
    if (!running_)
        failure_ = "qvsim did not listen on " + address_ + ": " + child_->output().errText();
}

}  // namespace qvbench
