#include "probe_scheduler.h"

#include <algorithm>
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
    // One instrument, however its target was written: usb:0 and usb:0:3 are the same one. A
    // usb:mac= target's position is found only once its probe runs, so its MAC is its key.
    const std::string key =
        target.usb && !target.usbMac ? "usb:" + std::to_string(target.usbPosition) : target.text;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Askers of one instrument take turns in the order they came, so the page's polls
        // cannot keep a scrape waiting past its deadline.
        Instrument& instrument = instruments_[key];
        const std::uint64_t ticket = nextTicket_++;
        instrument.waiting.push_back(ticket);
        const bool free = released_.wait_until(lock, deadline, [&] {
            return !instrument.busy && instrument.waiting.front() == ticket &&
                   running_ < maxConcurrent_;
        });
        if (!free) {
            std::string reason;
            if (instrument.busy) {
                reason = "an earlier probe of the instrument was still running, for " +
                         formatDuration(secondsBetween(instrument.since, Clock::now()) * 1000);
            } else if (instrument.waiting.front() != ticket) {
                reason = "earlier probes of the instrument were still waiting their turn";
            } else {
                reason = "the exporter's limit of " + std::to_string(maxConcurrent_) +
                         " probes at once was reached";
            }
            instrument.waiting.erase(
                std::find(instrument.waiting.begin(), instrument.waiting.end(), ticket));
            if (!instrument.busy && instrument.waiting.empty()) instruments_.erase(key);
            released_.notify_all();  // the next in line may now be first
            return failedProbe(target, *module, "busy", reason,
                               secondsBetween(start, Clock::now()));
        }
        instrument.waiting.pop_front();
        instrument.busy = true;
        instrument.since = Clock::now();
        ++running_;
    }
    auto job = std::make_shared<ProbeJob>();
    std::thread([this, job, target, module, key] {
        ProbeResult result = probeInstrument(target, *module, trace_, &usbMacs_);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            Instrument& instrument = instruments_[key];
            instrument.busy = false;
            if (instrument.waiting.empty()) instruments_.erase(key);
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
