/*
 * Takes a probe request from its raw parameters to a finished answer. The time limit is fixed
 * first, then the module and target are checked, and only a request that passes reaches the
 * scheduler. Refusals and probe results are counted in the metrics by separate paths.
 */
#include "probe_request.h"

#include <algorithm>
#include <cstdlib>

#include "probe_target.h"

namespace qvctl {
namespace {

constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

ProbeAnswer refusal(ExporterMetrics& metrics, const std::string& reason) {
    metrics.recordRefusal();
    ProbeAnswer answer;
    answer.status = 400;
    answer.contentType = "text/plain; charset=utf-8";
    answer.body = reason + "\n";
    return answer;
}

ProbeAnswer probed(ExporterMetrics& metrics, ProbeResult result) {
    // A failed probe also leaves with status 200, its failure carried in the result. The result is
    // moved last because the metrics and the body read it first.
    metrics.recordProbe("probe", result);
    ProbeAnswer answer;
    answer.contentType = kExpositionType;
    answer.body = probeExposition(result);
    answer.result = std::move(result);
    return answer;
}

}  // namespace

double probeSeconds(const std::string& scrapeTimeout, const ServeConfig& config) {
    const double limit = config.probeTimeoutSeconds;
    if (scrapeTimeout.empty()) return limit;
    char* end = nullptr;
    const double scrape = std::strtod(scrapeTimeout.c_str(), &end);
    // Trailing text, zero, negatives and NaN all fall back to the config's limit.
    if (end == scrapeTimeout.c_str() || *end != '\0' || !(scrape > 0)) return limit;
    // The margin is at most a quarter of the timeout, so short ones keep most of their time: with
    // a margin of 0.5, a timeout of 10 leaves 9.5, and a timeout of 1 leaves 0.75.
    return std::min(limit, scrape - std::min(config.marginSeconds, scrape / 4));
}

ProbeAnswer answerProbe(const ProbeRequest& request, const ServeConfig& config,
                        ProbeScheduler& scheduler, ExporterMetrics& metrics) {
    // The clock starts before the target is looked up, so a slow lookup shortens the probe.
    const auto start = ProbeScheduler::Clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<ProbeScheduler::Clock::duration>(
                    std::chrono::duration<double>(probeSeconds(request.scrapeTimeout, config)));
    if (request.target.empty()) return refusal(metrics, "the target parameter is missing");
    const std::string moduleName = request.module.value_or(config.defaultModule);
    // Looked up before the target, since a timed-out lookup needs the module to list its
    // registers.
    const auto module = config.module(moduleName);
    if (!module) return refusal(metrics, "no module named '" + moduleName + "' is configured");
    const TargetChoice choice = allowedTarget(request.target, config, deadline);
    if (choice.lookupTimedOut) {
        // Not a refusal: the name may well be allowed once the resolver answers.
        Target named;
        named.text = request.target;
        return probed(
            metrics,
            failedProbe(
                named, *module, "timeout", choice.refusal,
                std::chrono::duration<double>(ProbeScheduler::Clock::now() - start).count()));
    }
    if (!choice.target) return refusal(metrics, choice.refusal);
    return probed(metrics, scheduler.scrape(*choice.target, module, deadline, request.clientGone));
}

}  // namespace qvctl
