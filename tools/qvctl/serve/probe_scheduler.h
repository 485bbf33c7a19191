// Runs probes so that a silent or slow instrument never holds up the others, and no instrument
// is asked twice at once, whoever asks (a scrape or the page's own polling).
//
// A probe first checks the instrument's port with a connect of its own, so an address that never
// answers is answered for at the deadline without entering the library. It then runs on a pool
// thread: the main pool, or a small pool of its own for instruments whose last probe ran out of
// time, so that the healthy never queue behind them. A probe still queued at its deadline is
// dropped; one in the library runs to its end (the library's calls cannot be cut short) and keeps
// its instrument till then. Threads are bounded by the pools' sizes and by the instruments in
// flight, one probe each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "instrument_probe.h"
#include "port_watch.h"
#include "usb_mac_lookup.h"

namespace qvctl {

struct ProbeJob;

class ProbeScheduler {
  public:
    using Clock = std::chrono::steady_clock;

    ProbeScheduler(TraceLog& trace, std::size_t maxConcurrent);
    // Only once nothing is in flight (inFlight() 0).
    ~ProbeScheduler();
    ProbeScheduler(const ProbeScheduler&) = delete;
    ProbeScheduler& operator=(const ProbeScheduler&) = delete;

    // A scrape's probe, answered by the deadline whatever happens. When a probe of the
    // instrument is already running, the scrape takes its result if it began after the
    // instrument's previous scrape was answered, reads the same module and ends by this deadline;
    // otherwise it is answered at once that the previous probe is still running. clientGone,
    // when given, is asked now and then; once it says so the wait ends (the probe goes on).
    ProbeResult scrape(const Target& target, std::shared_ptr<const Module> module,
                       Clock::time_point deadline, const std::function<bool()>& clientGone = {});

    // The page's own probe: started, or the one of the same module in flight joined; null when
    // the instrument is being read with another module.
    std::shared_ptr<ProbeJob> startProbe(const Target& target, std::shared_ptr<const Module> module,
                                         Clock::time_point deadline);
    // The job's result, when it ends by the deadline.
    std::optional<ProbeResult> wait(const std::shared_ptr<ProbeJob>& job,
                                    Clock::time_point deadline);

    // The answer the instrument's latest scrape with that module got, and when (Unix ms).
    struct Answered {
        ProbeResult result;
        long long unixMs = 0;
    };
    std::optional<Answered> latestScrape(const Target& target, const std::string& module);

    // Instruments being checked or read now, probes left running past their deadline included.
    std::size_t inFlight();
    // The probe threads started, both pools.
    std::size_t threads();

  private:
    struct Instrument {
        std::shared_ptr<ProbeJob> current;  // checked, queued or being read
        Clock::time_point lastScrapeAnswered = Clock::time_point::min();
        Clock::time_point lastUsed;
        bool slow = false;                         // its last probe ran out of time
        std::map<std::string, Answered> answered;  // by module
    };
    struct Pool {
        std::size_t size;
        std::size_t threads = 0;
        std::size_t idle = 0;
        std::deque<std::shared_ptr<ProbeJob>> queue;
        std::condition_variable work;
    };

    std::shared_ptr<ProbeJob> begin(const std::string& key, Instrument& instrument,
                                    const Target& target, std::shared_ptr<const Module> module,
                                    Clock::time_point deadline);  // with mutex_ held
    void afterCheck(const std::shared_ptr<ProbeJob>& job, int silentPort);
    void enqueue(const std::shared_ptr<ProbeJob>& job);  // with mutex_ held
    void serve(Pool& pool);
    void finish(const std::shared_ptr<ProbeJob>& job, ProbeResult result);  // with mutex_ held
    void forgetIdle(Clock::time_point now);                                 // with mutex_ held

    TraceLog& trace_;
    std::mutex mutex_;
    std::condition_variable threadEnded_;
    Pool main_;
    Pool slow_;
    bool stopping_ = false;
    std::size_t inFlight_ = 0;
    std::map<std::string, Instrument> instruments_;
    Clock::time_point lastForget_;
    // When each probe now in the library entered it: the trace is kept back to the oldest.
    std::map<const ProbeJob*, Clock::time_point> inLibrary_;
    Clock::time_point lastSweep_;
    // Where every probe of a usb:mac= target finds its position, read again only when the USB
    // listing changes.
    UsbMacMap usbMacs_;
    PortWatch watch_;  // last: destroyed first, before what its callbacks use
};

}  // namespace qvctl
