// qvctl serve: a Prometheus exporter (/probe, /metrics) and the live fleet page (/), over HTTP on
// cpp-httplib. Every probe goes through one scheduler, so an instrument is read by one probe at
// a time whoever asks; nothing served writes to an instrument.
#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "commands.h"
#include "exposition.h"
#include "fleet_monitor.h"
#include "fleet_page.h"
#include "probe_request.h"
#include "probe_scheduler.h"
#include "serve_config.h"
#include "value_text.h"

namespace qvctl {
namespace {

constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
// Waiting scrapes hold a worker each, for at most the probe time limit.
constexpr int kMinWorkers = 64;

// The config file's settings, then the command line's on top.
std::optional<ServeConfig> configFor(const CommandLine& line, std::string* why) {
    ServeConfig config;
    config.modules["default"] = defaultModule();
    if (!line.serveConfig.empty()) {
        auto read = readServeConfig(line.serveConfig, why);
        if (!read) return std::nullopt;
        config = std::move(*read);
    }
    if (line.serveListen) config.listen = *line.serveListen;
    if (line.serveIntervalSeconds) config.intervalSeconds = *line.serveIntervalSeconds;
    if (line.serveAllowUsb) config.allowUsb = true;
    config.allow.insert(config.allow.end(), line.serveAllow.begin(), line.serveAllow.end());
    for (const std::string& text : line.serveTargets) {
        config.fleet.push_back({text, config.defaultModule});
    }
    *why = checkServeConfig(config);
    if (!why->empty()) return std::nullopt;
    return config;
}

// Served with every answer: the page runs only its own script and style, and is framed by none.
httplib::Headers safetyHeaders() {
    return {{"X-Content-Type-Options", "nosniff"},
            {"Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
             "img-src 'self'; frame-ancestors 'none'"},
            {"Cache-Control", "no-store"}};
}

// SIGINT and SIGTERM are taken by a thread of their own that stops the server.
class StopOnSignal {
  public:
    explicit StopOnSignal(httplib::Server& server) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        thread_ = std::thread([this, &server] {
            int signal = 0;
            sigwait(&signals_, &signal);
            received_ = signal;
            server.stop();
        });
    }
    ~StopOnSignal() {
        if (received_ == 0) pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
        pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
    }
    int received() const { return received_; }

  private:
    sigset_t signals_;
    std::atomic<int> received_{0};
    std::thread thread_;
};

std::string allowedText(const ServeConfig& config) {
    std::string text;
    for (const Network& network : config.allow) {
        text += (text.empty() ? "" : ", ") + formatDotted(network.address) + "/" +
                std::to_string(network.prefix);
    }
    if (config.allowUsb) text += std::string(text.empty() ? "" : ", ") + "usb";
    return text.empty() ? "none" : text;
}

}  // namespace

int runServe(const CommandLine& line, RunContext& context) {
    std::string why;
    const auto loaded = configFor(line, &why);
    if (!loaded) {
        std::fprintf(stderr, "qvctl: %s\n", why.c_str());
        return kExitUsage;
    }
    const ServeConfig& config = *loaded;
    const ListenAddress& listen = config.listen;

    // Left undestroyed when a probe outlives the server: its thread still uses it.
    auto* scheduler = new ProbeScheduler(context.trace, config.maxConcurrent);
    ExporterMetrics metrics;
    FleetMonitor monitor(config, *scheduler, metrics);

    httplib::Server server;
    const int workers = std::max<int>(kMinWorkers, static_cast<int>(config.maxConcurrent) * 2);
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server.set_default_headers(safetyHeaders());
    server.set_payload_max_length(64 * 1024);
    server.set_read_timeout(10, 0);
    server.set_write_timeout(10, 0);

    server.Get("/probe", [&](const httplib::Request& request, httplib::Response& response) {
        ProbeRequest asked;
        asked.target = request.get_param_value("target");
        if (request.has_param("module")) asked.module = request.get_param_value("module");
        asked.scrapeTimeout = request.get_header_value("X-Prometheus-Scrape-Timeout-Seconds");
        const ProbeAnswer answer = answerProbe(asked, config, *scheduler, metrics);
        response.status = answer.status;
        response.set_content(answer.body, answer.contentType.c_str());
    });
    server.Get("/metrics", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(metrics.exposition(scheduler->inFlight()), kExpositionType);
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kFleetPageHtml, "text/html; charset=utf-8");
    });
    server.Get("/fleet.css", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kFleetPageCss, "text/css; charset=utf-8");
    });
    server.Get("/fleet.js", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(kFleetPageScript, "text/javascript; charset=utf-8");
    });
    server.Get("/api/fleet", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(monitor.state().dump(-1, ' ', false, Json::error_handler_t::replace),
                             "application/json");
    });

    if (!server.bind_to_port(listen.host, listen.port)) {
        std::fprintf(stderr,
                     "qvctl: cannot listen on %s (in use, or not an address of this host)\n",
                     config.listen.text.c_str());
        delete scheduler;
        return kExitFailed;
    }
    std::fprintf(stderr, "qvctl: serving on http://%s/ (probes may reach %s; fleet of %zu)\n",
                 config.listen.text.c_str(), allowedText(config).c_str(), config.fleet.size());
    std::fflush(stderr);
    int received = 0;
    {
        StopOnSignal stopper(server);
        monitor.start();
        server.listen_after_bind();
        received = stopper.received();
    }
    monitor.stop();
    if (scheduler->inFlight() == 0) {
        delete scheduler;
    } else {
        context.abandoned = true;
    }
    return received != 0 ? kExitOk : kExitFailed;
}

}  // namespace qvctl
