// The page's own view of the fleet: each interval, every member's latest scrape when one came
// within the interval, else a probe of its own through the scheduler; its latest state and the
// last hour of its latency and registers kept in memory.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exposition.h"
#include "json_output.h"
#include "probe_scheduler.h"
#include "serve_config.h"

namespace qvctl {

class FleetMonitor {
  public:
    FleetMonitor(const ServeConfig& config, ProbeScheduler& scheduler, ExporterMetrics& metrics);
    ~FleetMonitor();  // stop()
    FleetMonitor(const FleetMonitor&) = delete;
    FleetMonitor& operator=(const FleetMonitor&) = delete;

    void start();
    void stop();

    // The fleet's state and history, for the page.
    Json state();

    // A reloaded config's fleet: members kept (same target and module) keep their history.
    // The interval is the one given at start.
    void reconfigure(const ServeConfig& config);

  private:
    // One point of a plot: Unix time in milliseconds and a value (null: not read).
    struct Point {
        long long ms;
        std::optional<double> value;
    };
    struct Member {
        std::string text;
        std::shared_ptr<const Module> module;
        std::optional<ProbeResult> last;
        long long lastMs = 0;
        std::string lastFailure;  // the last reason of failure, kept after recovery
        long long lastFailureMs = 0;
        std::deque<Point> latency;
        std::vector<std::deque<Point>> registers;  // in the module's order
    };

    void run();
    void pollOnce();
    void record(Member& member, const ProbeResult& result, long long ms);

    const double intervalSeconds_;
    const double timeoutSeconds_;
    ProbeScheduler& scheduler_;
    ExporterMetrics& metrics_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<Member> members_;
    std::thread thread_;
};

}  // namespace qvctl
