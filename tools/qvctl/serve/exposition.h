// The Prometheus text exposition format (version 0.0.4): a probe's answer and the exporter's own
// figures.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "instrument_probe.h"

namespace qvctl {

// A register's value times a module's scale, as the decimal product: 217 with 0.1 is 21.7.
double scaledValue(std::uint16_t value, double scale);

// A label value with \, " and line ends escaped as the format asks.
std::string escapeLabelValue(const std::string& text);

// The answer to /probe for one probe.
std::string probeExposition(const ProbeResult& result);

// What the exporter counts of its own work, for /metrics.
class ExporterMetrics {
  public:
    // A probe that ran (or gave up), by who asked: "probe" or "fleet".
    void recordProbe(const std::string& source, const ProbeResult& result);
    // Told of every probe recorded, by who asked (the log's line per probe).
    void setProbeObserver(std::function<void(const std::string&, const ProbeResult&)> observer) {
        observer_ = std::move(observer);
    }
    // A /probe request refused with 400.
    void recordRefusal();
    std::string exposition(std::size_t inFlight);

  private:
    static constexpr double kBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    struct Histogram {
        std::vector<unsigned long long> counts =
            std::vector<unsigned long long>(sizeof kBuckets / sizeof kBuckets[0], 0);
        unsigned long long count = 0;
        double sum = 0;
    };
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, unsigned long long> probes_;  // source, result
    std::map<std::string, Histogram> durations_;                                // by source
    unsigned long long refused_ = 0;
    std::function<void(const std::string&, const ProbeResult&)> observer_;
};

}  // namespace qvctl
