/*
 * Holds the config in force and replaces it on reload, all or nothing. A reload loads the new
 * config, compares it with the current one, loads the security settings, hands both to the apply
 * callback and only then publishes the config; a failure at any step leaves the old one in place
 * and is recorded for exposition. reloadMutex_ keeps reloads one at a time and guards the
 * callback, while mutex_ guards the config and the outcome and is held only briefly.
 */
#include "serve_lifecycle.h"

#include <sstream>

namespace qvctl {
namespace {

double unixSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The settings a running server cannot change: a reload that changes them is refused whole.
std::string restartOnly(const ServeConfig& before, const ServeConfig& after) {
    if (before.listen.text != after.listen.text) return "listen";
    if (before.maxConcurrent != after.maxConcurrent) return "max_concurrent";
    if (before.intervalSeconds != after.intervalSeconds) return "interval_seconds";
    return "";
}

}  // namespace

ServeLifecycle::ServeLifecycle(std::shared_ptr<const ServeConfig> config, ConfigLoader loadConfig,
                               SecurityLoader loadSecurity, ExporterLog& log)
    : loadConfig_(std::move(loadConfig)),
      loadSecurity_(std::move(loadSecurity)),
      log_(log),
      config_(std::move(config)),
      lastSuccessTime_(unixSeconds()) {}

// Waits for a running reload to end. Until a callback is set, reload refuses.
void ServeLifecycle::setApply(Apply apply) {
    const std::lock_guard<std::mutex> lock(reloadMutex_);
    apply_ = std::move(apply);
}

// The caller gets a share of the config of that moment, which stays valid and unchanged when a
// reload swaps in another.
std::shared_ptr<const ServeConfig> ServeLifecycle::config() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

bool ServeLifecycle::reload(const std::string& cause, std::string* why) {
    const std::lock_guard<std::mutex> reloading(reloadMutex_);
    // Takes mutex_, which is not recursive, so it must not be called while that is held.
    const auto fail = [&](const std::string& reason) {
        *why = reason;
        const std::lock_guard<std::mutex> lock(mutex_);
        lastSuccessful_ = false;
        log_.error("reload refused, the config in force is kept",
                   {{"cause", cause}, {"reason", reason}});
        return false;
    };
    if (!apply_) return fail("not serving yet");
    std::shared_ptr<const ServeConfig> config = loadConfig_(why);
    if (!config) return fail(*why);
    const std::string fixed = restartOnly(*this->config(), *config);
    if (!fixed.empty()) return fail(fixed + " changes only with a restart");
    std::shared_ptr<const WebSecurity> security = loadSecurity_(why);
    if (!security) return fail(*why);
    // Comes before the swap, so a refused apply leaves config_ as it was. It runs with
    // reloadMutex_ held: the callback may call config(), but calling reload or setApply from it
    // would deadlock.
    if (!apply_(*config, security, why)) return fail(*why);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        config_ = config;
        lastSuccessful_ = true;
        lastSuccessTime_ = unixSeconds();
    }
    log_.info("config reloaded", {{"cause", cause},
                                  {"fleet", std::to_string(config->fleet.size())},
                                  {"modules", std::to_string(config->modules.size())}});
    return true;
}

std::string ServeLifecycle::exposition() {
    // Needs only mutex_, so the metrics can be read while a reload is still loading. After a
    // refusal the flag reads 0 until a reload succeeds, and the timestamp stays at the last
    // success, at first the time of construction.
    const std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream out;
    out.precision(15);
    out << "# HELP qv_exporter_config_last_reload_successful Whether the last reload of the "
           "config succeeded (1) or was refused, keeping the config in force (0).\n"
           "# TYPE qv_exporter_config_last_reload_successful gauge\n"
           "qv_exporter_config_last_reload_successful "
        << (lastSuccessful_ ? 1 : 0)
        << "\n# HELP qv_exporter_config_last_reload_success_timestamp_seconds When the config "
           "in force was loaded, in Unix time.\n"
           "# TYPE qv_exporter_config_last_reload_success_timestamp_seconds gauge\n"
           "qv_exporter_config_last_reload_success_timestamp_seconds "
        << lastSuccessTime_ << "\n";
    return out.str();
}

}  // namespace qvctl
