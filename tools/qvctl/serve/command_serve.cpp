// qvctl serve: a Prometheus exporter (/probe, /metrics) and the live fleet page (/), over the
// event-driven HTTP front (http_front.h). Every probe goes through one scheduler, so an
// instrument is read by one probe at a time whoever asks; nothing served writes to an
// instrument. The main thread waits for signals: SIGHUP reloads, SIGINT and SIGTERM end it.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "exporter_log.h"
#include "exposition.h"
#include "fleet_monitor.h"
#include "fleet_page.h"
#include "http_front.h"
#include "output.h"
#include "probe_request.h"
#include "probe_scheduler.h"
#include "process_metrics.h"
#include "serve_config.h"
#include "serve_lifecycle.h"
#include "value_text.h"

namespace qvctl {
namespace {

constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
// Waiting scrapes hold a worker each, for at most the probe time limit.
constexpr unsigned kMinWorkers = 64;
// The longest a probe may take (probe_timeout_seconds is at most 600), and a little for writing
// the answer: the front's deadline for a request once it has arrived.
constexpr double kLongestAnswerSeconds = 600 + 30;

// The config file's settings, then the command line's on top.
std::optional<ServeConfig> configFor(const CommandLine& line, const std::string& path,
                                     std::string* why) {
    ServeConfig config;
    config.modules["default"] = defaultModule();
    if (!path.empty()) {
        auto read = readServeConfig(path, why);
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

HttpResponse content(const std::string& body, const char* type) {
    HttpResponse response;
    response.body = body;
    response.contentType = type;
    return response;
}

// Served with every answer: the page runs only its own script and style, and is framed by none.
std::vector<std::pair<std::string, std::string>> safetyHeaders() {
    return {{"X-Content-Type-Options", "nosniff"},
            {"Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
             "img-src 'self'; frame-ancestors 'none'"},
            {"Cache-Control", "no-store"}};
}

// Lists what probes may reach, for the start-up message: networks as address/prefix, then "usb",
// or "none" when nothing is allowed.
std::string allowedText(const ServeConfig& config) {
    std::string text;
    for (const Network& network : config.allow) {
        text += (text.empty() ? "" : ", ") + formatDotted(network.address) + "/" +
                std::to_string(network.prefix);
    }
    if (config.allowUsb) text += std::string(text.empty() ? "" : ", ") + "usb";
    return text.empty() ? "none" : text;
}

std::string frontExposition(const HttpFrontStats& stats) {
    std::string out =
        "# HELP qv_exporter_http_connections HTTP connections open now.\n"
        "# TYPE qv_exporter_http_connections gauge\n"
        "qv_exporter_http_connections " +
        std::to_string(stats.connections) +
        "\n# HELP qv_exporter_http_connections_cut_total Connections closed for sending a "
        "request too slowly, or not reading its answer.\n"
        "# TYPE qv_exporter_http_connections_cut_total counter\n"
        "qv_exporter_http_connections_cut_total " +
        std::to_string(stats.cutOff) +
        "\n# HELP qv_exporter_http_requests_busy_total Requests answered 503 at once because "
        "every worker was busy and the queue full.\n"
        "# TYPE qv_exporter_http_requests_busy_total counter\n"
        "qv_exporter_http_requests_busy_total " +
        std::to_string(stats.queueFull) +
        "\n# HELP qv_exporter_http_responses_total Answers by HTTP status.\n"
        "# TYPE qv_exporter_http_responses_total counter\n";
    for (const auto& entry : stats.answers) {
        out += "qv_exporter_http_responses_total{code=\"" + std::to_string(entry.first) + "\"} " +
               std::to_string(entry.second) + "\n";
    }
    return out;
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// One line per failed probe at info, one per probe at debug; the reason in full only here.
void logProbe(ExporterLog& log, const std::string& source, const ProbeResult& result) {
    const LogLevel level = result.up ? LogLevel::Debug : LogLevel::Info;
    if (!log.enabled(level)) return;
    LogFields fields = {{"source", source},
                        {"target", result.address},
                        {"module", result.module},
                        {"up", result.up ? "1" : "0"},
                        {"duration_seconds", secondsText(result.seconds)}};
    if (result.failure) {
        fields.emplace_back("kind", result.failure->kind);
        fields.emplace_back("reason", result.failure->text);
    }
    log.write(level, result.up ? "probe" : "probe failed", fields);
}

// Blocks the signals the main thread waits for; done before any thread starts, so that every
// thread inherits the mask and none of them is ended by one.
sigset_t blockServeSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

int checkConfigOnly(const CommandLine& line) {
    std::string why;
    if (!configFor(line, line.serveFront.checkConfig, &why) ||
        !loadWebSecurity(line.serveFront.webConfigFile, &why)) {
        std::fprintf(stderr, "qvctl: %s\n", why.c_str());
        return kExitUsage;
    }
    std::fprintf(out(), "%s: the config can be used\n", line.serveFront.checkConfig.c_str());
    std::fflush(out());
    return kExitOk;
}

std::vector<HttpRoute> routes(const ServeFrontSettings& front, ServeLifecycle& lifecycle,
                              ProbeScheduler& scheduler, ExporterMetrics& metrics,
                              FleetMonitor& monitor, std::atomic<HttpFront*>& server) {
    std::vector<HttpRoute> list;
    list.push_back({"/probe",
                    {"GET"},
                    [&](const HttpRequest& request) {
                        ProbeRequest asked;
                        asked.target = request.param("target");
                        if (request.hasParam("module")) asked.module = request.param("module");
                        asked.scrapeTimeout = request.header("x-prometheus-scrape-timeout-seconds");
                        asked.clientGone = request.clientGone;
                        const ProbeAnswer answer =
                            answerProbe(asked, *lifecycle.config(), scheduler, metrics);
                        HttpResponse response;
                        response.status = answer.status;
                        response.body = answer.body;
                        response.contentType = answer.contentType;
                        return response;
                    },
                    true});
    list.push_back({"/metrics", {"GET"}, [&](const HttpRequest&) {
                        return content(metrics.exposition(scheduler.inFlight()) +
                                           lifecycle.exposition() +
                                           frontExposition(server.load()->stats()) +
                                           buildInfoExposition() + processExposition(),
                                       kExpositionType);
                    }});
    list.push_back({"/", {"GET"}, [](const HttpRequest&) {
                        return content(kFleetPageHtml, "text/html; charset=utf-8");
                    }});
    list.push_back({"/fleet.css", {"GET"}, [](const HttpRequest&) {
                        return content(kFleetPageCss, "text/css; charset=utf-8");
                    }});
    list.push_back({"/fleet.js", {"GET"}, [](const HttpRequest&) {
                        return content(kFleetPageScript, "text/javascript; charset=utf-8");
                    }});
    // A large fleet's hour of history takes a while to write: on a worker, not the event thread.
    list.push_back({"/api/fleet",
                    {"GET"},
                    [&](const HttpRequest&) {
                        return content(
                            monitor.state().dump(-1, ' ', false, Json::error_handler_t::replace),
                            "application/json");
                    },
                    true,
                    "application/json"});
    list.push_back({"/-/healthy", {"GET"}, [](const HttpRequest&) {
                        return HttpResponse::text(200, "healthy");
                    }});
    list.push_back({"/-/ready", {"GET"}, [&](const HttpRequest&) {
                        return lifecycle.ready() ? HttpResponse::text(200, "ready")
                                                 : HttpResponse::text(503, "starting");
                    }});
    const bool enabled = front.enableLifecycle;
    list.push_back({"/-/reload",
                    {"POST", "PUT"},
                    [&, enabled](const HttpRequest&) {
                        if (!enabled) {
                            return HttpResponse::text(
                                403, "reloading over HTTP is off (--web.enable-lifecycle)");
                        }
                        std::string why;
                        if (!lifecycle.reload("http", &why)) {
                            return HttpResponse::text(500, "reload refused: " + why);
                        }
                        return HttpResponse::text(200, "reloaded");
                    },
                    true});
    return list;
}

}  // namespace

int runServe(const CommandLine& line, RunContext& context) {
    const ServeFrontSettings& front = line.serveFront;
    if (!front.checkConfig.empty()) return checkConfigOnly(line);
    // A SIGHUP or SIGTERM that comes while the config loads waits for the loop below.
    const sigset_t signals = blockServeSignals();
    std::string why;
    const auto loaded = configFor(line, line.serveConfig, &why);
    if (!loaded) {
        std::fprintf(stderr, "qvctl: %s\n", why.c_str());
        return kExitUsage;
    }
    const auto security = loadWebSecurity(front.webConfigFile, &why);
    if (!security) {
        std::fprintf(stderr, "qvctl: %s\n", why.c_str());
        return kExitUsage;
    }

    // Everything below lives until the process ends: it ends without waiting for a library
    // call still running on a probe's thread, so nothing that such a thread uses is destroyed.
    auto* log = new ExporterLog(front.logLevel, front.logFormat);
    const auto config = std::make_shared<const ServeConfig>(*loaded);
    auto* scheduler = new ProbeScheduler(context.trace, config->maxConcurrent);
    auto* metrics = new ExporterMetrics();
    metrics->setProbeObserver([log](const std::string& source, const ProbeResult& result) {
        logProbe(*log, source, result);
    });
    auto* monitor = new FleetMonitor(*config, *scheduler, *metrics);
    auto* lifecycle = new ServeLifecycle(
        config,
        [&line](std::string* reason) -> std::shared_ptr<const ServeConfig> {
            auto next = configFor(line, line.serveConfig, reason);
            return next ? std::make_shared<const ServeConfig>(std::move(*next)) : nullptr;
        },
        [&front](std::string* reason) { return loadWebSecurity(front.webConfigFile, reason); },
        *log);

    HttpFrontOptions options;
    options.listen = config->listen;
    options.allowedHosts = front.allowedHosts;
    options.defaultHeaders = safetyHeaders();
    options.limits.maxConnections = front.maxConnections;
    options.limits.maxConnectionsPerAddress = front.maxConnectionsPerAddress;
    options.limits.requestSeconds = front.requestTimeoutSeconds;
    options.limits.idleSeconds = front.idleTimeoutSeconds;
    options.limits.answerSeconds = kLongestAnswerSeconds;
    options.limits.workers =
        std::max(kMinWorkers, static_cast<unsigned>(config->maxConcurrent) * 2);
    // /metrics reads the front's own figures; it is answered only once the front has started.
    auto* serverSlot = new std::atomic<HttpFront*>(nullptr);
    auto* server = new HttpFront(
        options, routes(front, *lifecycle, *scheduler, *metrics, *monitor, *serverSlot), security);
    serverSlot->store(server);
    if (!server->start(&why)) {
        std::fprintf(stderr, "qvctl: %s\n", why.c_str());
        return kExitFailed;
    }
    lifecycle->setApply([server, monitor](const ServeConfig& next,
                                          std::shared_ptr<const WebSecurity> nextSecurity,
                                          std::string* reason) {
        if (!server->setSecurity(std::move(nextSecurity), reason)) return false;
        monitor->reconfigure(next);
        return true;
    });
    const char* scheme = server->tls() ? "https" : "http";
    std::fprintf(stderr, "qvctl: serving on %s://%s/ (probes may reach %s; fleet of %zu)\n", scheme,
                 config->listen.text.c_str(), allowedText(*config).c_str(), config->fleet.size());
    std::fflush(stderr);
    log->info("serving", {{"address", config->listen.text},
                          {"tls", server->tls() ? "on" : "off"},
                          {"login", security->auth ? "on" : "off"}});
    monitor->start();
    lifecycle->setReady();

    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0) continue;
        if (received == SIGHUP) {
            std::string reason;
            lifecycle->reload("SIGHUP", &reason);
            continue;
        }
        log->info("stopping", {{"signal", received == SIGINT ? "SIGINT" : "SIGTERM"}});
        // Probes and answers in flight are left: the process ends now, logs flushed.
        context.abandoned = true;
        return kExitOk;
    }
}

}  // namespace qvctl
