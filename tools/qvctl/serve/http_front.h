// The HTTP front of qvctl serve, on libmicrohttpd: one thread serves every connection from an
// event loop, so a slow or idle client costs a little memory and no thread. Handlers that may
// block (a probe) run on a fixed pool of workers while their connection is suspended; cheap
// ones answer on the event thread at once.
//
// Its limits: connections in all and per client address, the memory of one connection (which
// bounds a request's headers), the size of a body, an idle timeout, and a deadline for a whole
// request that the front enforces itself (a client trickling a byte at a time is cut off).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "serve_config.h"
#include "web_config.h"

namespace qvctl {

struct HttpRequest {
    std::string method;  // "GET", "HEAD", "POST", ...
    std::string path;
    std::map<std::string, std::string> query;    // the first of each name, decoded
    std::map<std::string, std::string> headers;  // names in lower case
    std::string peer;                            // the client's address
    // When the request was whole: handlers reckon their deadlines from it, so that time spent
    // waiting for a worker counts.
    std::chrono::steady_clock::time_point received;
    // Whether the client has hung up meanwhile: set for handlers run on a worker.
    std::function<bool()> clientGone;

    std::string header(const std::string& lowerName) const;
    bool hasParam(const std::string& name) const { return query.count(name) != 0; }
    std::string param(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static HttpResponse text(int status, const std::string& line);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpRoute {
    std::string path;
    std::vector<std::string> methods;  // a route with GET also answers HEAD
    HttpHandler handler;
    // May block (reads an instrument, a file): runs on a worker. HEAD on such a route is
    // answered with the headers alone, without calling the handler.
    bool blocking = false;
    std::string headContentType = "text/plain; version=0.0.4; charset=utf-8";
};

struct HttpLimits {
    unsigned maxConnections = 1024;
    unsigned maxConnectionsPerAddress = 0;  // 0: only the total
    std::size_t connectionMemoryBytes = 32 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;
    unsigned idleSeconds = 15;
    double requestSeconds = 10;  // from the first byte of a request to its last
    double answerSeconds = 630;  // from the request's last byte to the answer's last
    unsigned workers = 64;
    std::size_t maxQueued = 1024;  // requests waiting for a worker; beyond, 503 at once
};

struct HttpFrontOptions {
    ListenAddress listen;
    HttpLimits limits;
    // Host names (besides loopback's own) that a loopback listener answers to: those a
    // reverse proxy or an SSH tunnel uses.
    std::vector<std::string> allowedHosts;
    std::vector<std::pair<std::string, std::string>> defaultHeaders;
};

// What the front counts, for /metrics.
struct HttpFrontStats {
    unsigned long long connections = 0;         // open now
    unsigned long long cutOff = 0;              // closed for passing the request's deadline
    unsigned long long queueFull = 0;           // answered 503 for want of a worker
    std::map<int, unsigned long long> answers;  // by status
};

class HttpFront {
  public:
    HttpFront(HttpFrontOptions options, std::vector<HttpRoute> routes,
              std::shared_ptr<const WebSecurity> security);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Binds and starts serving; false with *why when it cannot.
    bool start(std::string* why);
    // New credentials and users for the requests that come from now on. Whether TLS is on is
    // fixed at start: false with *why when the new security would change it.
    bool setSecurity(std::shared_ptr<const WebSecurity> security, std::string* why);
    bool tls() const;
    HttpFrontStats stats();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Whether a Host header names this listener: loopback's own names and addresses, the listen
// address itself, or one of `allowed`. Used only on a loopback listener.
bool hostAllowed(const std::string& host, const ListenAddress& listen,
                 const std::vector<std::string>& allowed);

}  // namespace qvctl
