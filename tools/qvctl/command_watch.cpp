// qvctl watch ADDRESS REG [--page P] [--interval MS] [--count N] [--timeout MS] [--json]: reads a
// register again and again and prints the first value and each change with the time (UTC, RFC
// 3339); a failed read is printed too and the watch goes on. Ends after --count reads (exit code
// 1 when a read failed) or at an interrupt (exit code 130).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "commands.h"
#include "json_output.h"
#include "output.h"
#include "value_text.h"

namespace qvctl {
namespace {

std::atomic<bool> interrupted{false};
std::atomic<int> interruptSignal{0};

extern "C" void onInterrupt(int signal) {
    interruptSignal = signal;
    interrupted = true;
}

// Sleeps up to ms, waking early at an interrupt.
void pause(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!interrupted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int runWatch(const CommandLine& line, RunContext& context) {
    InstrumentSession session(line.target, context);
    interrupted = false;
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);

    const auto page = static_cast<int32_t>(line.page);
    const auto reg = static_cast<int32_t>(line.firstRegister);
    std::optional<std::uint16_t> last;  // nullopt before the first read and after a failed one
    bool lastFailed = false;
    bool anyFailed = false;
    for (std::uint64_t reads = 0; !interrupted && (!line.count || reads < *line.count); ++reads) {
        if (reads > 0) pause(line.intervalMs);
        if (interrupted) break;
        RegisterArea area;
        const auto error = session.attempt(
            "reading register " + std::to_string(line.firstRegister),
            [page, reg](ConnectorInstance* instance, RegisterArea& output) {
                return qvconnector_accessRegister(instance, 0, page, reg, output.words);
            },
            &area);
        const std::uint16_t value = area.words[0];
        anyFailed = anyFailed || error.has_value();
        const bool changed = error ? !lastFailed : (!last || *last != value);
        if (!changed) continue;
        lastFailed = error.has_value();
        last = error ? std::nullopt : std::optional<std::uint16_t>(value);
        const std::string time = utcTimestamp(std::chrono::system_clock::now());
        if (line.json) {
            Json object = {{"time", time}, {"page", line.page}, {"register", line.firstRegister}};
            object["value"] = error ? Json(nullptr) : Json(value);
            if (error) object.update(failureJson(*error));
            printJson(object);
        } else if (error) {
            std::fprintf(out(), "%s  %s\n", time.c_str(), error->message.c_str());
        } else {
            std::fprintf(out(), "%s  %s\n", time.c_str(), formatHex16(value).c_str());
        }
        std::fflush(out());
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    // As a shell reports a program that a signal ended: 130 for SIGINT.
    if (interrupted) return 128 + interruptSignal.load();
    return anyFailed ? kExitFailed : kExitOk;
}

}  // namespace qvctl
