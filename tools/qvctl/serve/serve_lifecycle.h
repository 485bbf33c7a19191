// The life of a running qvctl serve: the config in force, its reload (SIGHUP, POST /-/reload)
// from the same files and command line it started with, and whether it is ready. A reload reads
// and checks everything first and changes nothing unless all of it can be used.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "exporter_log.h"
#include "serve_config.h"
#include "web_config.h"

namespace qvctl {

class ServeLifecycle {
  public:
    // Reads the config and the web config as at start; nullptr with *why when they cannot
    // be used.
    using ConfigLoader = std::function<std::shared_ptr<const ServeConfig>(std::string* why)>;
    using SecurityLoader = std::function<std::shared_ptr<const WebSecurity>(std::string* why)>;
    // Puts a new config and security in force; false with *why when one cannot be taken.
    using Apply = std::function<bool(const ServeConfig&, std::shared_ptr<const WebSecurity>,
                                     std::string* why)>;

    ServeLifecycle(std::shared_ptr<const ServeConfig> config, ConfigLoader loadConfig,
                   SecurityLoader loadSecurity, ExporterLog& log);

    // Set once serving has begun; reloads before then are refused.
    void setApply(Apply apply);
    std::shared_ptr<const ServeConfig> config();
    // Reloads: true when the new config is in force, false (old kept) with *why.
    bool reload(const std::string& cause, std::string* why);

    void setReady() { ready_ = true; }
    bool ready() const { return ready_; }

    // qv_exporter_config_last_reload_successful and its time.
    std::string exposition();

  private:
    ConfigLoader loadConfig_;
    SecurityLoader loadSecurity_;
    Apply apply_;
    ExporterLog& log_;
    std::mutex reloadMutex_;  // one reload at a time
    std::mutex mutex_;
    std::shared_ptr<const ServeConfig> config_;
    bool lastSuccessful_ = true;
    double lastSuccessTime_;
    std::atomic<bool> ready_{false};  // read by the front's thread
};

}  // namespace qvctl
