// A /probe request answered whole, for the HTTP front: the target and module checked, the time
// allowed from the scrape's timeout (capped by the config), the probe run through the scheduler,
// and the exposition or the refusal to send.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "exposition.h"
#include "probe_scheduler.h"
#include "serve_config.h"

namespace qvctl {

struct ProbeRequest {
    std::string target;                 // the target parameter, "" when missing
    std::optional<std::string> module;  // the module parameter
    std::string scrapeTimeout;          // X-Prometheus-Scrape-Timeout-Seconds, "" when absent
    std::function<bool()> clientGone;   // optional: whether the client has hung up
};

struct ProbeAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::optional<ProbeResult> result;  // the probe, with its detailed reason, for the log
};

// The seconds a probe may take: the scrape's timeout less a margin for the answer, never more
// than the config's probe_timeout_seconds (a client cannot ask for longer); the config's limit
// when the header is absent or not a number of seconds.
double probeSeconds(const std::string& scrapeTimeout, const ServeConfig& config);

// Answers within probeSeconds of the call, name resolution included.
ProbeAnswer answerProbe(const ProbeRequest& request, const ServeConfig& config,
                        ProbeScheduler& scheduler, ExporterMetrics& metrics);

}  // namespace qvctl
