#include "server/http_server.hpp"

#include "kit/support/file_descriptor.hpp"
#include "server/http_connection.hpp"
#include "server/http_event_loop.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>

namespace welmora {

namespace {

// Connections the kernel completes and queues before the server accepts them: enough for a
// burst of clients that all connect at once.
constexpr int listenBacklog = 256;

[[noreturn]] void cannotStart(const std::string& host, int port, const std::string& reason) {
    throw HTTPServerError("Cannot start the server on " + host + ":" + std::to_string(port) + ": " + reason);
}

// A socket bound to `host` (that address only) on `port` and listening; `bound` receives the
// port it has (the one the system chose for port 0). Address reuse lets a restart bind while
// old connections linger in TIME_WAIT; port reuse would let a second server share the port, so
// it stays off.
FileDescriptor listenOn(const std::string& host, int port, int& bound) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) cannotStart(host, port, ::gai_strerror(resolved));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    int failure = 0;
    for (const addrinfo* address = found; address; address = address->ai_next) {
        FileDescriptor socket(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
        if (!socket) {
            failure = errno;
            continue;
        }
        int yes = 1;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(socket.get(), address->ai_addr, address->ai_addrlen) != 0 || ::listen(socket.get(), listenBacklog) != 0) {
            failure = errno;
            continue;
        }
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
            failure = errno;
            continue;
        }
        bound = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                                  : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
        return socket;
    }
    cannotStart(host, port, failure != 0 ? std::strerror(failure) : "the address cannot be bound");
}

HTTPEventLoop::Options loopOptions() {
    HTTPEventLoop::Options options;
    // Two threads wait on the loop. Every thread waiting on the shared epoll set adds wake-ups
    // and contention on its lock to each event: at four connections eight waiting threads cost
    // about 1.6 times the CPU per request of two, for the same throughput. Handlers that hold
    // their threads up bring more (the loop adds one whenever all are stalled).
    options.usualThreads = 2;
    return options;
}

}  // namespace

struct WelmoraHTTPServer::Run {
    std::unique_ptr<HTTPEventLoop> loop;
    std::mutex endMutex;
    std::condition_variable endChanged;
    bool ended = false;
};

WelmoraHTTPServer::WelmoraHTTPServer() = default;

WelmoraHTTPServer::~WelmoraHTTPServer() { stop(); }

void WelmoraHTTPServer::start(HTTPHandler handler, const std::string& host, int port, HeadRequests heads) {
    HTTPServerOptions options;
    options.heads = heads;
    start(std::move(handler), host, port, std::move(options));
}

void WelmoraHTTPServer::start(HTTPHandler handler, const std::string& host, int port, HTTPServerOptions options) {
    std::lock_guard lock(mutex_);
    stopLocked();
    host_ = host;
    if (port < 0 || port > 65535) cannotStart(host, port, "not a port number");

    int bound = 0;
    FileDescriptor listener = listenOn(host, port, bound);
    const HTTPServerLimits& limits = options.limits;
    HTTPConnectionSettings settings;
    settings.maxBodyBytes = maxBodyBytes;
    settings.answerHead = options.heads == HeadRequests::answered;
    settings.admit = std::move(options.admit);
    settings.idleTimeout = limits.idleTimeout;
    settings.readTimeout = limits.readTimeout;
    settings.headTimeout = limits.headTimeout;
    settings.bodyWindow = limits.bodyWindow;
    settings.minBodyRate = limits.minBodyRate;
    HTTPEventLoop::Options loop = loopOptions();
    loop.mostConnections = limits.mostConnections;
    loop.mostHeldBytes = limits.mostHeldBytes;
    loop.mostThreads = limits.mostThreads;
    loop.idleGrace = limits.idleGrace;

    auto run = std::make_shared<Run>();
    run->loop = std::make_unique<HTTPEventLoop>(std::move(listener), std::move(handler), std::move(settings), loop);
    run_ = std::move(run);
    port_ = bound;
}

void WelmoraHTTPServer::stop() {
    std::lock_guard lock(mutex_);
    stopLocked();
}

void WelmoraHTTPServer::stopLocked() {
    if (!run_) return;
    run_->loop->stop();
    {
        std::lock_guard endLock(run_->endMutex);
        run_->ended = true;
    }
    run_->endChanged.notify_all();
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
    run->endChanged.wait(endLock, [&] { return run->ended; });
}

std::size_t WelmoraHTTPServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return run_ ? run_->loop->connectionCount() : 0;
}

std::size_t WelmoraHTTPServer::deferredCount() const {
    std::lock_guard lock(mutex_);
    return run_ ? run_->loop->deferredCount() : 0;
}

std::size_t WelmoraHTTPServer::connectionCap() const {
    std::lock_guard lock(mutex_);
    return run_ ? run_->loop->connectionCap() : 0;
}

std::size_t WelmoraHTTPServer::heldBytes() const {
    std::lock_guard lock(mutex_);
    return run_ ? run_->loop->heldBytes() : 0;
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
