/*
 * Answers HTTP requests on one libmicrohttpd event thread and passes slow routes and undecided
 * logins to a pool of worker threads. Each request lives in an Exchange that libmicrohttpd hands
 * back on every callback. The event thread fills it, tries the refusals, then either answers at
 * once or suspends the connection and queues a job. A worker stores its answer in the exchange and
 * resumes the connection, which makes the event thread call in again and send it. A sweeper thread
 * shuts down connections that outlive their deadline. Where connectionsMutex and statsMutex are
 * both held, connectionsMutex is taken first.
 */
#include "http_front.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "text_numbers.h"

namespace qvctl {

using Clock = std::chrono::steady_clock;

namespace {

// The cast is needed because the clock counts in whole ticks; fractions of a second survive, so
// 0.5 becomes half a second rather than zero.
Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// The step through unsigned char matters: tolower is undefined for negative values, which a plain
// char holds for bytes above 127 on many platforms.
std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool isLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* ip = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(ip->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* ip = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_LOOPBACK(&ip->sin6_addr);
    }
    return false;
}

// Gives the numeric address without its port, or "" for a null address or a family other than IPv4
// and IPv6. The buffer has the IPv6 length, which is also enough for IPv4.
std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address == nullptr) return "";
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    } else if (address->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof text);
    }
    return text;
}

// One open connection, as the deadline sweep sees it.
struct Connection {
    // Stays -1 if libmicrohttpd gives no socket; the sweep then skips the connection.
    int fd = -1;
    // Read and written under connectionsMutex once the connection is in the set, since the event
    // thread moves it while the sweeper compares it.
    Clock::time_point deadline;
    // Set once the sweep has shut the socket down, so that later rounds, which may come before the
    // close, neither repeat the shutdown nor count it twice.
    bool cut = false;
};

}  // namespace

// One request, from its headers to the end of its answer.
struct Exchange {
    // The event thread and a worker take turns with the exchange and hold no lock for it. The
    // worker may touch it only between the suspend and the resume of its connection.
    HttpRequest request;
    std::size_t bodyBytes = 0;
    bool tooLarge = false;
    // Set by refusal() only when nothing was refused. A set route with no ready answer on a later
    // call therefore means that a worker failed.
    const HttpRoute* route = nullptr;
    // The request's own hold on the settings it began with. setSecurity() can swap in new ones
    // while a worker is still checking a login against these.
    std::shared_ptr<const WebSecurity> security;
    bool verifyLogin = false;             // the login must be checked on the worker first
    std::unique_ptr<HttpResponse> ready;  // set by a worker before it resumes the connection
};

struct HttpFront::State {
    HttpFrontOptions options;
    // Must not change once requests are served, because each exchange keeps a plain pointer into
    // this vector.
    std::vector<HttpRoute> routes;
    MHD_Daemon* daemon = nullptr;
    bool tls = false;
    // Switches on the Host check in refusal(). Set in start() before the daemon runs, so the event
    // thread reads it without a lock.
    bool loopback = false;

    std::mutex securityMutex;
    std::shared_ptr<const WebSecurity> security;

    struct Job {
        MHD_Connection* connection;
        Exchange* exchange;
        int fd;
    };
    // Guards the queue and the stopping flag, and is the mutex that both condition variables wait
    // on.
    std::mutex jobsMutex;
    std::condition_variable jobsReady;
    std::deque<Job> jobs;
    std::vector<std::thread> workers;

    std::mutex connectionsMutex;
    std::set<Connection*> connections;
    std::thread sweeper;

    std::mutex statsMutex;
    HttpFrontStats stats;

    bool stopping = false;  // under jobsMutex
    std::condition_variable stopSweep;

    std::shared_ptr<const WebSecurity> currentSecurity() {
        const std::lock_guard<std::mutex> lock(securityMutex);
        return security;
    }

    void count(int status) {
        const std::lock_guard<std::mutex> lock(statsMutex);
        ++stats.answers[status];
    }

    // Finds the record that opened() stored as the socket context. It is null when none was
    // stored, for example because memory ran out there, so callers must check.
    Connection* connectionOf(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info == nullptr ? nullptr : static_cast<Connection*>(info->socket_context);
    }

    // Replaces the old deadline rather than adding to it; the time counts from now.
    void setDeadline(MHD_Connection* connection, double after) {
        Connection* state = connectionOf(connection);
        if (state == nullptr) return;
        const std::lock_guard<std::mutex> lock(connectionsMutex);
        state->deadline = Clock::now() + seconds(after);
    }

    // Queues an answer with the default headers first, then its own, then its content type. The
    // body is copied because the answer may be a local variable of the caller that is gone before
    // the bytes are sent.
    MHD_Result send(MHD_Connection* connection, const HttpResponse& answer) {
        MHD_Response* response = MHD_create_response_from_buffer(
            answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) return MHD_NO;
        for (const auto& header : options.defaultHeaders) {
            MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
        }
        for (const auto& header : answer.headers) {
            MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
        const MHD_Result queued =
            MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
        // Gives up only this function's reference; a queued response keeps its own until it has
        // been sent.
        MHD_destroy_response(response);
        count(answer.status);
        return queued;
    }

    // Compares the whole path exactly, so "/metrics/" does not find "/metrics". The first of two
    // equal paths wins.
    const HttpRoute* routeFor(const std::string& path) const {
        for (const HttpRoute& route : routes) {
            if (route.path == path) return &route;
        }
        return nullptr;
    }

    // A route that lists GET takes HEAD as well, without listing it. Method names are compared
    // with their case.
    static bool takes(const HttpRoute& route, const std::string& method) {
        for (const std::string& allowed : route.methods) {
            if (allowed == method || (allowed == "GET" && method == "HEAD")) return true;
        }
        return false;
    }

    // Builds the Allow header to agree with takes(): the methods GET and POST give "GET, HEAD,
    // POST".
    static std::string allowText(const HttpRoute& route) {
        std::string text;
        for (const std::string& method : route.methods) {
            text += (text.empty() ? "" : ", ") + method;
            if (method == "GET") text += ", HEAD";
        }
        return text;
    }

    // What a request is answered without its handler, if anything: refusals of every kind.
    std::unique_ptr<HttpResponse> refusal(Exchange& exchange) {
        // The first reason that applies decides the answer, in the order 413, 403, 401, 404, 405.
        // On the way this also sets verifyLogin and route, which answer() relies on when null
        // comes back.
        const HttpRequest& request = exchange.request;
        if (exchange.tooLarge) {
            return std::make_unique<HttpResponse>(
                HttpResponse::text(413, "the request's body is larger than this exporter takes"));
        }
        const std::string host = request.header("host");
        if (loopback && !host.empty() && !hostAllowed(host, options.listen, options.allowedHosts)) {
            return std::make_unique<HttpResponse>(HttpResponse::text(
                403, "this exporter is not served under that host name (see --web.allowed-host)"));
        }
        if (exchange.security->auth) {
            switch (exchange.security->auth->cached(request.header("authorization"))) {
                case BasicAuth::Verdict::Allowed:
                    break;
                case BasicAuth::Verdict::Unknown:
                    // The cached verdict cannot decide, so the request goes to a worker even if
                    // its route does not block.
                    exchange.verifyLogin = true;
                    break;
                case BasicAuth::Verdict::Refused:
                    return loginRefused();
            }
        }
        const HttpRoute* route = routeFor(request.path);
        if (route == nullptr) {
            return std::make_unique<HttpResponse>(HttpResponse::text(404, "not found"));
        }
        if (!takes(*route, request.method)) {
            auto answer = std::make_unique<HttpResponse>(
                HttpResponse::text(405, request.method + " is not taken here"));
            answer->headers.emplace_back("Allow", allowText(*route));
            return answer;
        }
        exchange.route = route;
        return nullptr;
    }

    // A 401 must carry this challenge, or browsers will not ask for a login. Used on the event
    // thread for a cached refusal and on a worker after a failed check.
    static std::unique_ptr<HttpResponse> loginRefused() {
        auto answer = std::make_unique<HttpResponse>(
            HttpResponse::text(401, "a user name and password are needed"));
        answer->headers.emplace_back("WWW-Authenticate",
                                     "Basic realm=\"qvctl serve\", charset=\"UTF-8\"");
        return answer;
    }

    // Turns a handler's exception into a 500 that carries its message. Anything not derived from
    // std::exception passes through to the catch-all in serve() or onRequest().
    static HttpResponse runHandler(const HttpRoute& route, const HttpRequest& request) {
        try {
            return route.handler(request);
        } catch (const std::exception& error) {
            return HttpResponse::text(500, std::string("the exporter failed: ") + error.what());
        }
    }

    // A client that hung up while its request waited: its answer would go nowhere.
    static bool clientGone(int fd) {
        // The zero timeout makes this a look, not a wait. poll() ignores a negative descriptor and
        // returns 0, so an unknown socket counts as still connected.
        pollfd entry{fd, POLLRDHUP, 0};
        return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    // The loop of each worker thread. The lock covers only taking the job, so other workers and
    // the event thread go on while it is served.
    void work() {
        for (;;) {
            Job job{};
            {
                std::unique_lock<std::mutex> lock(jobsMutex);
                jobsReady.wait(lock, [this] { return stopping || !jobs.empty(); });
                if (stopping) return;
                job = jobs.front();
                jobs.pop_front();
            }
            serve(job);
        }
    }

    // Fills exchange.ready and hands the connection back. The connection has to be resumed on
    // every path, also after a failure, because a suspended one makes no progress by itself.
    void serve(const Job& job) {
        Exchange& exchange = *job.exchange;
        try {
            std::unique_ptr<HttpResponse> answer;
            // The login comes before everything else, so no handler runs for a request whose login
            // turns out wrong.
            if (exchange.verifyLogin &&
                !exchange.security->auth->verify(exchange.request.header("authorization"))) {
                answer = loginRefused();
            } else if (clientGone(job.fd)) {
                answer = std::make_unique<HttpResponse>(
                    HttpResponse::text(503, "the client hung up before its turn"));
            } else if (exchange.request.method == "HEAD" && exchange.route->blocking) {
                answer = std::make_unique<HttpResponse>();
                answer->contentType = exchange.route->headContentType;
            } else {
                const int fd = job.fd;
                // Lets a long handler ask whether anyone still waits for its result. The
                // descriptor is captured by value, so the function does not depend on the job.
                exchange.request.clientGone = [fd] { return clientGone(fd); };
                answer =
                    std::make_unique<HttpResponse>(runHandler(*exchange.route, exchange.request));
            }
            exchange.ready = std::move(answer);
        } catch (...) {
            exchange.ready.reset();  // out of memory: the event thread then closes it
        }
        // The last touch of the exchange: once resumed, the event thread may end it.
        MHD_resume_connection(job.connection);
    }

    MHD_Result answer(MHD_Connection* connection, const char* url, const char* method,
                      const char* upload, size_t* uploadSize, void** context) {
        // libmicrohttpd calls this several times per request: first with an empty context, then
        // once for each piece of the body, then with no upload left, and again after a resume. The
        // first call only creates the exchange, which completed() deletes.
        if (*context == nullptr) {
            auto* exchange = new Exchange();
            exchange->request.method = method;
            exchange->request.path = url;
            *context = exchange;
            return MHD_YES;
        }
        auto* exchange = static_cast<Exchange*>(*context);
        if (*uploadSize != 0) {
            (void)upload;  // no route reads a body; its size alone is bounded
            // The body is drained before it is refused, and a body of exactly the limit passes.
            // With a limit of 1000, pieces of 600 and 600 bytes add up to 1200, so the second one
            // sets tooLarge.
            exchange->bodyBytes += *uploadSize;
            if (exchange->bodyBytes > options.limits.maxBodyBytes) exchange->tooLarge = true;
            *uploadSize = 0;
            return MHD_YES;
        }
        // The call after a resume ends here or on the next line, so headers are not collected
        // twice and the deadline is not renewed.
        if (exchange->ready) return send(connection, *exchange->ready);
        if (exchange->route != nullptr) return MHD_NO;  // a worker failed to answer it

        // From here one deadline covers the wait in the queue, the handler and the sending.
        setDeadline(connection, options.limits.answerSeconds);
        HttpRequest& request = exchange->request;
        request.received = Clock::now();
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &request);
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collectParam, &request);
        const MHD_ConnectionInfo* client =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (client != nullptr) request.peer = addressText(client->client_addr);
        exchange->security = currentSecurity();

        if (auto refused = refusal(*exchange)) return send(connection, *refused);
        const bool headOnly = request.method == "HEAD" && exchange->route->blocking;
        // Runs on the event thread, where a slow handler would hold up every other connection.
        // Only routes not marked as blocking, and HEAD requests that need no handler, are answered
        // here.
        if (!exchange->verifyLogin && (headOnly || !exchange->route->blocking)) {
            HttpResponse reply;
            if (headOnly) {
                reply.contentType = exchange->route->headContentType;
            } else {
                reply = runHandler(*exchange->route, request);
            }
            return send(connection, reply);
        }
        const MHD_ConnectionInfo* fd =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        {
            const std::lock_guard<std::mutex> lock(jobsMutex);
            // Bounds the jobs that wait, not those already being served: with maxQueued at 2 and
            // two jobs waiting, the next request gets a 503.
            if (jobs.size() < options.limits.maxQueued) {
                // Suspended while jobsMutex is held, so no worker can take the job and resume the
                // connection before it has been suspended.
                MHD_suspend_connection(connection);
                jobs.push_back({connection, exchange, fd == nullptr ? -1 : fd->connect_fd});
                jobsReady.notify_one();
                return MHD_YES;
            }
        }
        {
            // Counted and answered after jobsMutex is released, so that workers can take jobs
            // meanwhile.
            const std::lock_guard<std::mutex> lock(statsMutex);
            ++stats.queueFull;
        }
        return send(connection, HttpResponse::text(503, "every worker is busy; try again"));
    }

    // Names are stored in lower case because clients may write them in any case and
    // HttpRequest::header() looks them up that way.
    static MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto* request = static_cast<HttpRequest*>(cls);
        request->headers.emplace(lowerCase(key), value == nullptr ? "" : value);
        return MHD_YES;
    }

    // An argument without "=", as in "?all", arrives with a null value and is stored as "". Unlike
    // header names, argument names keep their case.
    static MHD_Result collectParam(void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto* request = static_cast<HttpRequest*>(cls);
        request->query.emplace(key, value == nullptr ? "" : value);
        return MHD_YES;
    }

    // The first deadline runs from the moment the connection opens, so a client that sends its
    // headers slowly, or nothing, is cut off even if it keeps sending single bytes.
    void opened(MHD_Connection* connection, void** socketContext) {
        auto* state = new Connection();
        const MHD_ConnectionInfo* fd =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        state->fd = fd == nullptr ? -1 : fd->connect_fd;
        state->deadline = Clock::now() + seconds(options.limits.requestSeconds);
        *socketContext = state;
        const std::lock_guard<std::mutex> lock(connectionsMutex);
        connections.insert(state);
        const std::lock_guard<std::mutex> statsLock(statsMutex);
        ++stats.connections;
    }

    // Called before libmicrohttpd closes the socket, so the sweep never touches a closed one.
    void closed(void** socketContext) {
        auto* state = static_cast<Connection*>(*socketContext);
        // Null when opened() failed before it stored a record; nothing was added or counted then.
        if (state == nullptr) return;
        {
            const std::lock_guard<std::mutex> lock(connectionsMutex);
            // Taken out of the set under the lock before it is deleted, so that the sweep cannot
            // meet a freed record.
            connections.erase(state);
            const std::lock_guard<std::mutex> statsLock(statsMutex);
            --stats.connections;
        }
        delete state;
        *socketContext = nullptr;
    }

    void completed(MHD_Connection* connection, void** context) {
        // Ends the exchange however the request ended. With 15 seconds idle and 10 for a request,
        // the new deadline is 25 seconds from now.
        delete static_cast<Exchange*>(*context);
        *context = nullptr;
        // A kept-alive connection may idle, then send its next request in the usual time.
        setDeadline(connection, options.limits.idleSeconds + options.limits.requestSeconds);
    }

    // Connections past their deadline are shut down; libmicrohttpd then sees the end of the
    // stream and closes them as usual.
    void sweep() {
        std::unique_lock<std::mutex> lock(jobsMutex);
        // Wakes about every 100 ms, so a connection may outlive its deadline by roughly that long.
        // Stopping interrupts the wait at once.
        while (!stopSweep.wait_for(lock, std::chrono::milliseconds(100),
                                   [this] { return stopping; })) {
            // jobsMutex is needed only for the wait; released here, it does not hold up the queue
            // while the connections are walked.
            lock.unlock();
            const auto now = Clock::now();
            {
                const std::lock_guard<std::mutex> connectionsLock(connectionsMutex);
                for (Connection* connection : connections) {
                    if (connection->cut || connection->fd < 0 || now < connection->deadline) {
                        continue;
                    }
                    // Shut down, not closed: the descriptor still belongs to libmicrohttpd, and
                    // closing it here could let its number be reused while that library still
                    // works with it.
                    shutdown(connection->fd, SHUT_RDWR);
                    connection->cut = true;
                    const std::lock_guard<std::mutex> statsLock(statsMutex);
                    ++stats.cutOff;
                }
            }
            lock.lock();
        }
    }
};

namespace {

HttpFront::State* stateOf(void* cls) { return static_cast<HttpFront::State*>(cls); }

// libmicrohttpd is C: nothing may be thrown through it. Out of memory closes the connection.
MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* upload, size_t* uploadSize, void** context) {
    try {
        return stateOf(cls)->answer(connection, url, method, upload, uploadSize, context);
    } catch (...) {
        return MHD_NO;
    }
}

void onCompleted(void* cls, MHD_Connection* connection, void** context,
                 MHD_RequestTerminationCode) {
    stateOf(cls)->completed(connection, context);
}

void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
    try {
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            stateOf(cls)->opened(connection, socketContext);
        } else {
            stateOf(cls)->closed(socketContext);
        }
    } catch (...) {
        // A connection left untracked is still bounded by the idle timeout.
    }
}

}  // namespace

// Takes the name in lower case, as collectHeader() stores it. An absent header and an empty one
// both give "".
std::string HttpRequest::header(const std::string& lowerName) const {
    const auto found = headers.find(lowerName);
    return found == headers.end() ? "" : found->second;
}

std::string HttpRequest::param(const std::string& name) const {
    const auto found = query.find(name);
    return found == query.end() ? "" : found->second;
}

// Adds the line end itself, so callers pass the text without one.
HttpResponse HttpResponse::text(int status, const std::string& line) {
    HttpResponse response;
    response.status = status;
    response.body = line + "\n";
    return response;
}

// Decides whether a Host header names this exporter. The port is cut off and not compared:
// "LocalHost:9400" becomes "localhost". For "[::1]:9400" the bracket closes at index 4, the rest
// is ":9400" and the name is "::1".
bool hostAllowed(const std::string& host, const ListenAddress& listen,
                 const std::vector<std::string>& allowed) {
    std::string name = lowerCase(host);
    if (!name.empty() && name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string::npos) return false;
        const std::string rest = name.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        name = name.substr(1, close - 1);
    } else if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
        // A second colon means an IPv6 address without brackets, where the port cannot be told
        // from the address.
        if (name.find(':', colon + 1) != std::string::npos) return false;
        name = name.substr(0, colon);
    }
    if (name == "localhost" || name == "::1" || name == lowerCase(listen.host)) return true;
    const auto dotted = qvtools::parseDotted(name);
    if (dotted && (*dotted >> 24) == 127 &&
        name.find_first_not_of("0123456789.") == std::string::npos) {
        return true;
    }
    // Entries are compared without regard to case but must not contain a port, since the name has
    // lost its own: "box:9400" would never match, "box" does.
    for (const std::string& entry : allowed) {
        if (lowerCase(entry) == name) return true;
    }
    return false;
}

// The security settings must not be null, even for plain HTTP, because they are read here. Whether
// TLS is used is fixed at this point; nothing listens until start().
HttpFront::HttpFront(HttpFrontOptions options, std::vector<HttpRoute> routes,
                     std::shared_ptr<const WebSecurity> security)
    : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->routes = std::move(routes);
    state_->security = std::move(security);
    state_->tls = state_->security->tls != nullptr;
}

HttpFront::~HttpFront() {
    {
        const std::lock_guard<std::mutex> lock(state_->jobsMutex);
        // Set under the mutex so that a thread between its check and its sleep cannot miss the
        // notification that follows.
        state_->stopping = true;
    }
    state_->jobsReady.notify_all();
    state_->stopSweep.notify_all();
    // The workers end before the daemon because they call it to resume connections. The state
    // outlives both, as the daemon's callbacks still use it while it stops.
    for (std::thread& worker : state_->workers) worker.join();
    if (state_->sweeper.joinable()) state_->sweeper.join();
    if (state_->daemon != nullptr) MHD_stop_daemon(state_->daemon);
}

bool HttpFront::start(std::string* why) {
    State& state = *state_;
    const ListenAddress& listen = state.options.listen;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(listen.port);
    // An empty host with AI_PASSIVE gives the wildcard address. Only the first address found is
    // used, even if the name has several.
    if (getaddrinfo(listen.host.empty() ? nullptr : listen.host.c_str(), port.c_str(), &hints,
                    &found) != 0 ||
        found == nullptr) {
        *why = "cannot listen on " + listen.text + " (not an address of this host)";
        return false;
    }
    sockaddr_storage address{};
    // Copied because the list is freed next, while the address is needed until the daemon has
    // started.
    std::memcpy(&address, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof address));
    freeaddrinfo(found);
    const auto* socketAddress = reinterpret_cast<const sockaddr*>(&address);
    state.loopback = isLoopback(socketAddress);

    // One internal thread polls all the connections; without MHD_ALLOW_SUSPEND_RESUME, answer()
    // could not park a connection for a worker.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    if (socketAddress->sa_family == AF_INET6) flags |= MHD_USE_IPv6;
    if (state.tls) {
        flags |= MHD_USE_TLS;
        // Handed over before the daemon starts, since a handshake may come as soon as it listens.
        serveTlsCredentials(state.security->tls);
    }
    const HttpLimits& limits = state.options.limits;
    std::vector<MHD_OptionItem> items = {
        {MHD_OPTION_SOCK_ADDR, 0, &address},
        {MHD_OPTION_LISTENING_ADDRESS_REUSE, 1, nullptr},
        {MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits.maxConnections), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(limits.maxConnectionsPerAddress),
         nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.connectionMemoryBytes),
         nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.idleSeconds), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(onCompleted), &state},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(onConnection), &state},
    };
    if (state.tls) {
        items.push_back({MHD_OPTION_HTTPS_CERT_CALLBACK, 0, tlsCertificateCallback()});
    }
    // libmicrohttpd reads the array up to this entry, so it must stay last; new options go before
    // it.
    items.push_back({MHD_OPTION_END, 0, nullptr});
    // The port argument is 0 because the address in the options already carries the port.
    state.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, onRequest, &state, MHD_OPTION_ARRAY,
                                    items.data(), MHD_OPTION_END);
    if (state.daemon == nullptr) {
        *why = "cannot listen on " + listen.text + " (in use, or not an address of this host)";
        return false;
    }
    // At least one worker runs even if the limit is 0, or queued jobs would never be served.
    // Requests that arrive before the workers start wait in the queue.
    for (unsigned i = 0; i < std::max(1u, limits.workers); ++i) {
        state.workers.emplace_back([&state] { state.work(); });
    }
    state.sweeper = std::thread([&state] { state.sweep(); });
    return true;
}

// Replaces certificates and logins while running. Requests already under way keep the settings
// they took; later ones get the new. TLS itself cannot be switched, as it is a flag given to the
// daemon at its start, and a refused change leaves everything as it was.
bool HttpFront::setSecurity(std::shared_ptr<const WebSecurity> security, std::string* why) {
    if ((security->tls != nullptr) != state_->tls) {
        *why = state_->tls ? "turning TLS off takes a restart" : "turning TLS on takes a restart";
        return false;
    }
    if (security->tls) serveTlsCredentials(security->tls);
    const std::lock_guard<std::mutex> lock(state_->securityMutex);
    state_->security = std::move(security);
    return true;
}

bool HttpFront::tls() const { return state_->tls; }

// Returns a copy made under the lock, so the counters in it belong to one moment.
HttpFrontStats HttpFront::stats() {
    const std::lock_guard<std::mutex> lock(state_->statsMutex);
    return state_->stats;
}

}  // namespace qvctl
