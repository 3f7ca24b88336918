#include "server/http_server.hpp"

#include <httplib.h>

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace welmora {

namespace {

// Matches every decoded path, line breaks included ("." would not), so each request reaches
// our handler; routing itself looks at the raw target only.
constexpr const char* everyPath = "[\\s\\S]*";

// Workers serve one connection at a time and stay with it while it idles between keep-alive
// requests, so the pool must be larger than the number of idle clients an agent or two keep.
constexpr std::size_t workerCount = 64;
constexpr time_t keepAliveSeconds = 5;
constexpr time_t readTimeoutSeconds = 5;

// Header fields the HTTP library adds to a request for the peer's and our own address.
bool isAddedByLibrary(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

HTTPRequest ourRequest(const httplib::Request& req, std::string body) {
    HTTPRequest request;
    request.method = req.method;
    request.target = req.target;
    for (const auto& [name, value] : req.headers) {
        if (!isAddedByLibrary(name)) request.headers.push_back({name, value});
    }
    request.body = std::move(body);
    return request;
}

void writeResponse(const HTTPResponse& response, httplib::Response& res) {
    res.status = response.status;
    for (const auto& header : response.headers) res.set_header(header.name.c_str(), header.value);
    res.body = response.body;
    // The library writes Content-Length itself (0 for an empty body) and labels a body without
    // a type text/plain.
    if (response.body.empty()) {
        res.headers.erase("Content-Type");
    } else if (response.contentType) {
        res.headers.erase("Content-Type");
        res.set_header("Content-Type", *response.contentType);
    }
}

// Why `host`:`port` could not be bound: the resolver's reason when the host does not resolve,
// else the system's for the failed bind (`bindError`, an errno value).
std::string bindFailure(const std::string& host, int port, int bindError) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (found) ::freeaddrinfo(found);
    if (resolved != 0) return ::gai_strerror(resolved);
    if (bindError != 0) return std::strerror(bindError);
    return "the address cannot be bound";
}

// Whether the request announces a body. A request with neither Content-Length nor chunked
// Transfer-Encoding has none; the library would otherwise wait for the peer to close.
bool announcesBody(const httplib::Request& req) {
    return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

}  // namespace

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equalIgnoringCase(h.name, name)) return h.value;
    }
    return std::nullopt;
}

struct WelmoraHTTPServer::Run {
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> ended = false;
    std::mutex endMutex;
    std::condition_variable endChanged;
};

WelmoraHTTPServer::WelmoraHTTPServer() = default;

WelmoraHTTPServer::~WelmoraHTTPServer() { stop(); }

void WelmoraHTTPServer::start(HTTPHandler handler, const std::string& host, int port) {
    std::lock_guard lock(mutex_);
    stopLocked();
    host_ = host;
    if (port < 0 || port > 65535) {
        throw HTTPServerError("Cannot start the server on " + host + ":" + std::to_string(port) + ": not a port number");
    }

    auto run = std::make_shared<Run>();
    auto& server = run->server;

    // Address reuse lets a restart bind while old connections linger in TIME_WAIT; port reuse
    // (the library's default) would let a second server share the port, so it stays off.
    server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(keepAliveSeconds);
    // A client keeps its connection for as many requests as it likes (the library's default
    // closes it after five, and the reconnects cost more than the requests).
    server.set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
    server.set_read_timeout(readTimeoutSeconds, 0);
    server.set_payload_max_length(maxBodyBytes);
    server.new_task_queue = [] { return new httplib::ThreadPool(workerCount); };
    server.set_default_headers({{"Server", "Welmora"}});

    // HEAD is not answered as a GET without its body: no route takes HEAD.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        res.status = 404;
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.headers.erase("Content-Type");
        res.body.clear();
    });

    auto answer = [handler](const httplib::Request& req, httplib::Response& res, std::string body) {
        writeResponse(handler(ourRequest(req, std::move(body))), res);
    };
    auto withoutBody = [answer](const httplib::Request& req, httplib::Response& res) { answer(req, res, {}); };
    // Bodies are collected here rather than by the library, which checks its size limit only
    // against Content-Length and would take a chunked body of any size.
    auto withBody = [answer](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string body;
        bool tooLarge = false;
        if (announcesBody(req)) {
            bool read = reader([&](const char* data, std::size_t length) {
                if (length > maxBodyBytes - body.size()) {
                    tooLarge = true;
                    return false;
                }
                body.append(data, length);
                return true;
            });
            if (!read) {
                // The library set 413 for a Content-Length over the limit, 400 for a body it
                // could not read.
                if (tooLarge) res.status = 413;
                res.body.clear();
                // The rest of the body is still on the way: the connection cannot carry
                // another request.
                res.set_header("Connection", "close");
                return;
            }
        }
        answer(req, res, std::move(body));
    };
    server.Get(everyPath, withoutBody);
    server.Options(everyPath, withoutBody);
    server.Post(everyPath, withBody);
    server.Put(everyPath, withBody);
    server.Patch(everyPath, withBody);
    server.Delete(everyPath, withBody);

    errno = 0;
    int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        int error = errno;
        throw HTTPServerError("Cannot start the server on " + host + ":" + std::to_string(port) + ": " +
                              bindFailure(host, port, error));
    }

    Run* running = run.get();
    run->thread = std::thread([running] {
        running->server.listen_after_bind();
        {
            std::lock_guard endLock(running->endMutex);
            running->ended = true;
        }
        running->endChanged.notify_all();
    });
    // stop() can close the listener only once the serving loop has begun.
    while (!running->server.is_running() && !running->ended) std::this_thread::yield();

    run_ = std::move(run);
    port_ = bound;
}

void WelmoraHTTPServer::stop() {
    std::lock_guard lock(mutex_);
    stopLocked();
}

void WelmoraHTTPServer::stopLocked() {
    if (!run_) return;
    // Closing the listening socket ends the accept loop; the library then waits for its
    // workers to finish the connections they hold.
    run_->server.stop();
    run_->thread.join();
    run_.reset();
    port_.reset();
}

void WelmoraHTTPServer::wait() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        run = run_;
    }
    if (!run) return;
    std::unique_lock endLock(run->endMutex);
    run->endChanged.wait(endLock, [&] { return run->ended.load(); });
}

bool WelmoraHTTPServer::isRunning() const {
    std::lock_guard lock(mutex_);
    return run_ != nullptr;
}

std::optional<int> WelmoraHTTPServer::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

std::string WelmoraHTTPServer::host() const {
    std::lock_guard lock(mutex_);
    return host_;
}

std::optional<std::string> WelmoraHTTPServer::baseURL() const {
    std::lock_guard lock(mutex_);
    if (!port_) return std::nullopt;
    return "http://" + host_ + ":" + std::to_string(*port_);
}

}  // namespace welmora
