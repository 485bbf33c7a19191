#include "probe_scheduler.h"

#include <thread>

#include "value_text.h"

namespace qvctl {
namespace {

// One probe's result, shared by the thread that runs it and the one that waits for it: either
// may be the last to let go.
struct ProbeJob {
    std::mutex mutex;
    std::condition_variable doneSignal;
    bool done = false;
    ProbeResult result;
};

double secondsBetween(ProbeScheduler::Clock::time_point from,
                      ProbeScheduler::Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

ProbeScheduler::ProbeScheduler(TraceLog& trace, std::size_t maxConcurrent)
    : trace_(trace), maxConcurrent_(maxConcurrent) {}

std::size_t ProbeScheduler::inFlight() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

ProbeResult ProbeScheduler::probe(const Target& target, std::shared_ptr<const Module> module,
                                  Clock::time_point deadline) {
    const auto start = Clock::now();
    // One instrument, however its target was written: usb:0 and usb:0:3 are the same one.
    const std::string key = target.usb ? "usb:" + std::to_string(target.usbPosition) : target.text;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool free = released_.wait_until(
            lock, deadline, [&] { return busy_.count(key) == 0 && running_ < maxConcurrent_; });
        if (!free) {
            const auto earlier = busy_.find(key);
            const std::string reason =
                earlier != busy_.end()
                    ? "an earlier probe of the instrument was still running, for " +
                          formatDuration(secondsBetween(earlier->second, Clock::now()) * 1000)
                    : "all " + std::to_string(maxConcurrent_) + " probes at once were running";
            return failedProbe(target, *module, "busy", reason,
                               secondsBetween(start, Clock::now()));
        }
        busy_[key] = Clock::now();
        ++running_;
    }
    auto job = std::make_shared<ProbeJob>();
    std::thread([this, job, target, module, key] {
        ProbeResult result = probeInstrument(target, *module, trace_);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            busy_.erase(key);
            --running_;
            // Under the lock: once running_ is 0 the scheduler may be destroyed.
            released_.notify_all();
        }
        const std::lock_guard<std::mutex> lock(job->mutex);
        job->result = std::move(result);
        job->done = true;
        job->doneSignal.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(job->mutex);
    if (job->doneSignal.wait_until(lock, deadline, [&] { return job->done; })) {
        ProbeResult result = job->result;
        result.seconds = secondsBetween(start, Clock::now());
        return result;
    }
    const double waited = secondsBetween(start, Clock::now());
    return failedProbe(
        target, *module, "timeout",
        "no answer within " + formatDuration(waited * 1000) + ", the time limit of the probe",
        waited);
}

}  // namespace qvctl
