#include "server/http_server.hpp"

#include "server/http_connection.hpp"

#include <httplib.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>

namespace welmora {

namespace {

// Workers serve one connection at a time and stay with it while it idles between keep-alive
// requests, so the pool must be larger than the number of idle clients an agent or two keep.
constexpr std::size_t workerCount = 64;
constexpr std::chrono::seconds keepAliveTime{5};
constexpr std::chrono::seconds readTime{5};

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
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

// The HTTP library listens, accepts and keeps the pool of workers; each accepted connection is
// then spoken to by our own HTTP/1.1 code (http_connection), which frames requests by rules we
// can test and change, where the library's would wait out its read time-out on a length it
// cannot honour and would cut answers for a Range header.
class Listener : public httplib::Server {
public:
    Listener(HTTPHandler handler, bool answerHead) : handler_(std::move(handler)) {
        settings_.maxBodyBytes = WelmoraHTTPServer::maxBodyBytes;
        settings_.answerHead = answerHead;
        settings_.idleTimeout = keepAliveTime;
        settings_.readTimeout = readTime;
        // stop() closes the listening socket first: connections idling between requests end.
        settings_.stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        // Each answer goes out in one write; nothing is gained by holding small ones back.
        int yes = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        serveHTTPConnection(sock, handler_, settings_);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }

    HTTPHandler handler_;
    HTTPConnectionSettings settings_;
};

}  // namespace

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equalIgnoringCase(h.name, name)) return h.value;
    }
    return std::nullopt;
}

struct WelmoraHTTPServer::Run {
    Run(HTTPHandler handler, bool answerHead) : server(std::move(handler), answerHead) {}

    Listener server;
    std::thread thread;
    std::atomic<bool> ended = false;
    std::mutex endMutex;
    std::condition_variable endChanged;
};

WelmoraHTTPServer::WelmoraHTTPServer() = default;

WelmoraHTTPServer::~WelmoraHTTPServer() { stop(); }

void WelmoraHTTPServer::start(HTTPHandler handler, const std::string& host, int port, HeadRequests heads) {
    std::lock_guard lock(mutex_);
    stopLocked();
    host_ = host;
    if (port < 0 || port > 65535) {
        throw HTTPServerError("Cannot start the server on " + host + ":" + std::to_string(port) + ": not a port number");
    }

    auto run = std::make_shared<Run>(std::move(handler), heads == HeadRequests::answered);
    auto& server = run->server;

    // Address reuse lets a restart bind while old connections linger in TIME_WAIT; port reuse
    // (the library's default) would let a second server share the port, so it stays off.
    server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server.new_task_queue = [] { return new httplib::ThreadPool(workerCount); };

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
