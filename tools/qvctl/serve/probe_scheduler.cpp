#include "probe_scheduler.h"

#include <algorithm>
#include <thread>

#include "quiet_thread.h"
#include "value_text.h"

namespace qvctl {

// One probe of one instrument, shared by whoever waits for it. Its fields but `finished` are
// guarded by the scheduler's mutex.
struct ProbeJob {
    std::string key;
    Target target;
    std::shared_ptr<const Module> module;
    ProbeScheduler::Clock::time_point began;
    ProbeScheduler::Clock::time_point deadline;
    bool done = false;
    ProbeResult result;
    std::condition_variable finished;
};

namespace {

// A probe reads the library's trace only for its own calls, while it runs: the trace keeps what
// the oldest probe in the library may still read, and a little more, and is trimmed this often.
// At a thousand instruments the trace of a minute is hundreds of megabytes.
constexpr double kTraceMarginSeconds = 5;
constexpr auto kTraceTrimEvery = std::chrono::seconds(2);
// An instrument not asked about for this long is forgotten; the page asks each interval, an hour
// at most, for what its last scrape answered.
constexpr auto kForgetAfter = std::chrono::hours(2);
constexpr auto kForgetSweepEvery = std::chrono::minutes(1);
// How often a waiting scrape asks whether its client is still there.
constexpr auto kClientCheckEvery = std::chrono::milliseconds(100);

double secondsBetween(ProbeScheduler::Clock::time_point from,
                      ProbeScheduler::Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

long long unixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One instrument, however its target was written: usb:0 and usb:0:3 are the same one. A
// usb:mac= target's position is found only once its probe runs, so its MAC is its key.
std::string keyOf(const Target& target) {
    return target.usb && !target.usbMac ? "usb:" + std::to_string(target.usbPosition) : target.text;
}

std::size_t slowPoolSize(std::size_t maxConcurrent) {
    return std::max<std::size_t>(1, std::min<std::size_t>(8, maxConcurrent / 4));
}

}  // namespace

ProbeScheduler::ProbeScheduler(TraceLog& trace, std::size_t maxConcurrent)
    : trace_(trace), lastForget_(Clock::now()), lastSweep_(Clock::now()) {
    main_.size = maxConcurrent;
    slow_.size = slowPoolSize(maxConcurrent);
}

ProbeScheduler::~ProbeScheduler() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    main_.work.notify_all();
    slow_.work.notify_all();
    // Idle threads end at once; nothing is in flight when the scheduler goes.
    threadEnded_.wait_for(lock, std::chrono::seconds(5),
                          [this] { return main_.threads == 0 && slow_.threads == 0; });
}

std::size_t ProbeScheduler::inFlight() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_;
}

std::size_t ProbeScheduler::threads() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return main_.threads + slow_.threads;
}

ProbeResult ProbeScheduler::scrape(const Target& target, std::shared_ptr<const Module> module,
                                   Clock::time_point deadline,
                                   const std::function<bool()>& clientGone) {
    const auto start = Clock::now();
    const std::string key = keyOf(target);
    std::unique_lock<std::mutex> lock(mutex_);
    Instrument& instrument = instruments_[key];
    instrument.lastUsed = start;
    std::shared_ptr<ProbeJob> job = instrument.current;
    if (job && (job->module->name != module->name || job->began < instrument.lastScrapeAnswered)) {
        // Its result would be older than what the previous scrape was told, or of other
        // registers: this scrape says so rather than wait for it.
        ProbeResult busy =
            failedProbe(target, *module, "busy",
                        "the previous probe of the instrument is still running, for " +
                            formatDuration(secondsBetween(job->began, start) * 1000),
                        0);
        instrument.lastScrapeAnswered = start;
        instrument.answered[module->name] = {busy, unixMs()};
        return busy;
    }
    if (!job) job = begin(key, instrument, target, module, deadline);
    for (;;) {
        const auto until =
            clientGone ? std::min(deadline, Clock::now() + kClientCheckEvery) : deadline;
        if (job->finished.wait_until(lock, until, [&] { return job->done; })) break;
        if (Clock::now() >= deadline) break;
        lock.unlock();
        const bool gone = clientGone();
        lock.lock();
        if (gone) break;
    }
    const auto end = Clock::now();
    ProbeResult result =
        job->done
            ? job->result
            : failedProbe(target, *module, "timeout",
                          "no answer within " + formatDuration(secondsBetween(start, end) * 1000) +
                              ", the time limit of the probe",
                          secondsBetween(start, end));
    Instrument& answered = instruments_[key];
    answered.lastScrapeAnswered = end;
    answered.answered[module->name] = {result, unixMs()};
    return result;
}

std::shared_ptr<ProbeJob> ProbeScheduler::startProbe(const Target& target,
                                                     std::shared_ptr<const Module> module,
                                                     Clock::time_point deadline) {
    const std::string key = keyOf(target);
    const std::lock_guard<std::mutex> lock(mutex_);
    Instrument& instrument = instruments_[key];
    instrument.lastUsed = Clock::now();
    if (instrument.current) {
        return instrument.current->module->name == module->name ? instrument.current : nullptr;
    }
    return begin(key, instrument, target, std::move(module), deadline);
}

std::optional<ProbeResult> ProbeScheduler::wait(const std::shared_ptr<ProbeJob>& job,
                                                Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!job->finished.wait_until(lock, deadline, [&] { return job->done; })) return std::nullopt;
    return job->result;
}

std::optional<ProbeScheduler::Answered> ProbeScheduler::latestScrape(const Target& target,
                                                                     const std::string& module) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto instrument = instruments_.find(keyOf(target));
    if (instrument == instruments_.end()) return std::nullopt;
    const auto found = instrument->second.answered.find(module);
    if (found == instrument->second.answered.end()) return std::nullopt;
    return found->second;
}

std::shared_ptr<ProbeJob> ProbeScheduler::begin(const std::string& key, Instrument& instrument,
                                                const Target& target,
                                                std::shared_ptr<const Module> module,
                                                Clock::time_point deadline) {
    auto job = std::make_shared<ProbeJob>();
    job->key = key;
    job->target = target;
    job->module = std::move(module);
    job->began = Clock::now();
    job->deadline = deadline;
    instrument.current = job;
    ++inFlight_;
    forgetIdle(job->began);
    if (target.usb) {
        enqueue(job);
    } else {
        watch_.check(target.ip, deadline,
                     [this, job](int silentPort) { afterCheck(job, silentPort); });
    }
    return job;
}

void ProbeScheduler::afterCheck(const std::shared_ptr<ProbeJob>& job, int silentPort) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (silentPort == 0) return enqueue(job);
    const double waited = secondsBetween(job->began, Clock::now());
    finish(job, failedProbe(job->target, *job->module, "timeout",
                            "port " + std::to_string(silentPort) + " did not answer within " +
                                formatDuration(waited * 1000),
                            waited));
}

void ProbeScheduler::enqueue(const std::shared_ptr<ProbeJob>& job) {
    Pool& pool = instruments_[job->key].slow ? slow_ : main_;
    pool.queue.push_back(job);
    if (pool.idle > pool.queue.size() - 1) {
        pool.work.notify_one();
    } else if (pool.threads < pool.size) {
        ++pool.threads;
        // Not joined: a thread inside the library may outlive the server.
        quietThread([this, &pool] { serve(pool); }).detach();
    }
}

void ProbeScheduler::serve(Pool& pool) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++pool.idle;
        pool.work.wait(lock, [&] { return stopping_ || !pool.queue.empty(); });
        --pool.idle;
        if (stopping_) {
            --pool.threads;
            threadEnded_.notify_all();
            return;
        }
        const std::shared_ptr<ProbeJob> job = pool.queue.front();
        pool.queue.pop_front();
        if (Clock::now() >= job->deadline) {
            // Its asker has been answered: the instrument is not read for no one.
            const double waited = secondsBetween(job->began, Clock::now());
            finish(job, failedProbe(job->target, *job->module, "timeout",
                                    "waited " + formatDuration(waited * 1000) +
                                        " for a free probe thread, the time limit of the probe",
                                    waited));
            continue;
        }
        const auto now = Clock::now();
        double keepTrace = -1;
        if (now - lastForget_ >= kTraceTrimEvery) {
            lastForget_ = now;
            auto oldest = now;
            for (const auto& [key, started] : inLibrary_) oldest = std::min(oldest, started);
            keepTrace = secondsBetween(oldest, now) + kTraceMarginSeconds;
        }
        inLibrary_.emplace(job.get(), now);
        lock.unlock();
        if (keepTrace >= 0) trace_.forgetOlderThan(keepTrace);
        ProbeResult result = probeInstrument(job->target, *job->module, trace_, &usbMacs_);
        lock.lock();
        inLibrary_.erase(job.get());
        finish(job, std::move(result));
    }
}

void ProbeScheduler::finish(const std::shared_ptr<ProbeJob>& job, ProbeResult result) {
    const auto now = Clock::now();
    // From the start of its port check: the whole time the instrument took to answer.
    result.seconds = secondsBetween(job->began, now);
    Instrument& instrument = instruments_[job->key];
    if (instrument.current == job) instrument.current.reset();
    instrument.slow = now > job->deadline || (result.failure && result.failure->kind == "timeout");
    job->result = std::move(result);
    job->done = true;
    --inFlight_;
    job->finished.notify_all();
}

void ProbeScheduler::forgetIdle(Clock::time_point now) {
    if (now - lastSweep_ < kForgetSweepEvery) return;
    lastSweep_ = now;
    for (auto it = instruments_.begin(); it != instruments_.end();) {
        const bool idle = !it->second.current && now - it->second.lastUsed > kForgetAfter;
        it = idle ? instruments_.erase(it) : std::next(it);
    }
}

}  // namespace qvctl
