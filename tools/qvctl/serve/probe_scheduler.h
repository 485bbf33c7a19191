// Runs probes so that no instrument is asked twice at once and no more than a set number are
// asked at all, whoever asks (a scrape or the page's own polling). A probe runs on a thread of
// its own; the asker waits for it up to a deadline and is then answered that it timed out, while
// the probe runs on to its end and keeps its instrument, and its share of the limit, till then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "instrument_probe.h"
#include "usb_mac_lookup.h"

namespace qvctl {

class ProbeScheduler {
  public:
    using Clock = std::chrono::steady_clock;

    ProbeScheduler(TraceLog& trace, std::size_t maxConcurrent);
    ProbeScheduler(const ProbeScheduler&) = delete;
    ProbeScheduler& operator=(const ProbeScheduler&) = delete;

    // Probes the target, answering by the deadline whatever happens.
    ProbeResult probe(const Target& target, std::shared_ptr<const Module> module,
                      Clock::time_point deadline);

    // Probes running now, those left running past their deadline included.
    std::size_t inFlight();

  private:
    TraceLog& trace_;
    const std::size_t maxConcurrent_;
    std::mutex mutex_;
    std::condition_variable released_;
    // Each instrument being read or waited for: whether it is being read and since when, and
    // the tickets of those waiting, first come first.
    struct Instrument {
        bool busy = false;
        Clock::time_point since;
        std::deque<std::uint64_t> waiting;
    };
    std::map<std::string, Instrument> instruments_;
    std::uint64_t nextTicket_ = 0;
    std::size_t running_ = 0;
    // Where every probe of a usb:mac= target finds its position, read again only when the USB
    // listing changes.
    UsbMacMap usbMacs_;
};

}  // namespace qvctl
