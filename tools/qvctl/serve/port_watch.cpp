/*
 * Settles port checks on one thread that polls all pending connects together. check() starts the
 * connect on the caller's thread and hands it over through incoming_; run() moves it to its own
 * pending list, which needs no lock. Each settled check leaves that list before its callback runs.
 */
#include "port_watch.h"

#include <algorithm>

#include "quiet_thread.h"
#include "tcp_probe.h"

namespace qvctl {
namespace {

constexpr std::uint16_t kFramePort = 6653;
constexpr std::uint16_t kCommandPort = 7;
// How often the thread looks for newly added checks while others are pending.
constexpr int kPollMs = 5;

}  // namespace

struct PortWatch::Check {
    std::uint32_t ip;
    std::uint16_t port;
    Clock::time_point deadline;
    Done done;
    std::unique_ptr<ConnectAttempt> attempt;
};

// thread_ is the last member declared, so the mutex and the lists exist before run() uses them.
PortWatch::PortWatch() : thread_(quietThread([this] { run(); })) {}

PortWatch::~PortWatch() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    added_.notify_all();
    // The join waits for a callback under way, so the watch must not be destroyed from inside one.
    thread_.join();
}

void PortWatch::check(std::uint32_t ip, Clock::time_point deadline, Done done) {
    auto check = std::make_unique<Check>();
    check->ip = ip;
    check->port = kFramePort;
    check->deadline = deadline;
    check->done = std::move(done);
    check->attempt = std::make_unique<ConnectAttempt>(ip, kFramePort);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        incoming_.push_back(std::move(check));
        ++inFlight_;
    }
    added_.notify_all();
}

std::size_t PortWatch::inFlight() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_;
}

void PortWatch::run() {
    std::vector<std::unique_ptr<Check>> pending;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (pending.empty()) {
                added_.wait(lock, [this] { return stopping_ || !incoming_.empty(); });
            }
            if (stopping_) return;
            for (auto& check : incoming_) pending.push_back(std::move(check));
            incoming_.clear();
        }
        std::vector<ConnectAttempt*> attempts;
        for (const auto& check : pending) attempts.push_back(check->attempt.get());
        waitForAttempts(attempts.data(), attempts.size(), kPollMs);

        const auto now = Clock::now();
        std::vector<std::pair<Done, int>> settled;
        for (auto& check : pending) {
            const ConnectState state = check->attempt->state();
            // The command port gets only what is left of the same deadline: refused after 20 ms of
            // 500, it has about 480. A refusal there settles the check with 0.
            if (state == ConnectState::Refused && check->port == kFramePort) {
                check->port = kCommandPort;
                check->attempt = std::make_unique<ConnectAttempt>(check->ip, kCommandPort);
                continue;
            }
            // The state is tested before the deadline, so an answer seen in the same pass as the
            // deadline still counts.
            if (state != ConnectState::Pending) {
                settled.emplace_back(std::move(check->done), 0);
            } else if (now >= check->deadline) {
                settled.emplace_back(std::move(check->done), check->port);
            } else {
                continue;
            }
            check.reset();  // closes the connection before the library makes its own
        }
        pending.erase(std::remove(pending.begin(), pending.end(), nullptr), pending.end());
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            inFlight_ -= settled.size();
        }
        // Called without mutex_: the scheduler calls check() while holding its own mutex, which
        // its callback also takes, so holding both here could deadlock.
        for (auto& [done, silentPort] : settled) done(silentPort);
    }
}

}  // namespace qvctl
