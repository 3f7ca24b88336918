#pragma once
// The local API's HTTP transport: a loopback HTTP/1.1 listener that hands every request, with
// its raw request target, to one handler of ours. Nothing above this file sees sockets or
// framing; routing happens in our own router on the raw target.
#include "server/http_message.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace welmora {

// What HEAD requests get: the local API refuses them (404, without reaching the handler); a
// served site answers them as the handler answers GET, without the body.
enum class HeadRequests { refused, answered };

// The limits that keep a server whole whatever its clients do. Each has its reason in
// docs/ARCHITECTURE.md; tests shorten the times.
struct HTTPServerLimits {
    std::chrono::milliseconds idleTimeout{5000};   // between requests
    std::chrono::milliseconds readTimeout{5000};   // silence within a head or an answer
    std::chrono::milliseconds headTimeout{10000};  // a whole head, from its first byte
    std::chrono::milliseconds bodyWindow{60000};   // what a body's least rate is measured over
    std::size_t minBodyRate = 1024;                // bytes a second a body keeps up over the window
    std::size_t mostConnections = 4096;            // fewer when the descriptor limit is low
    std::size_t mostHeldBytes = 256 * 1024 * 1024;  // held by requests and answers, all together
    std::size_t mostThreads = 64;                   // serving threads, while handlers hold them up
    // Out of descriptors, a connection quiet for less than this (since it was accepted, its last
    // answer or its last byte) is not ended to let a waiting client in: its request may be on
    // its way.
    std::chrono::milliseconds idleGrace{1000};
};

struct HTTPServerOptions {
    HeadRequests heads = HeadRequests::refused;
    // Looks at the head of each request that announces a body before the body is read.
    HTTPAdmission admit;
    HTTPServerLimits limits;
};

// The running local server of the application. start() binds before it returns, so a caller
// learns at once when the port cannot be had; stop() waits until the listener has closed, so
// a following start() may bind the same port. All operations are safe to call from any thread;
// start and stop run one at a time.
//
// The listener queues up to 256 connections that are not accepted yet. Connections are served
// by an event loop (http_event_loop.hpp) on a small set of threads: a connection idling
// between requests, or sending its request slowly, holds no thread, so thousands of them do not
// keep a new client waiting. A head that goes 5 s without a byte arriving or takes longer than
// its deadline, and a body that falls behind the least rate over its window, are answered 408
// with the reason as the API's JSON error; a connection idle for 5 s between requests is closed
// (HTTPServerLimits).
//
// A handler whose answer has to wait its turn (HTTPResponse::deferred: the API's changes, which
// wait for the vault's write lock) leaves it to a queue that one thread of the server works
// through in the order the requests came; the connection waits without holding a serving thread,
// so reads and the health check are answered however many changes wait. A change whose client
// closes its connection before its turn is not made (one that only closes its sending side and
// still reads is answered). A client that pipelines requests has a few answered a turn, behind
// the other connections; an answer is ended when its client takes nothing of it for 5 s, what
// it takes from the kernel's queue counting as taken. A request that came while
// every serving thread was busy is not taken for an idle connection: it waits for a thread, and is
// answered 503 with the reason if none comes within the read time-out.
//
// Requests are framed by HTTP/1.1's rules (http_request_parser.hpp): one that cannot be framed is
// answered 400 (413 for a body over maxBodyBytes, 501 for a transfer coding other than
// chunked) at once, with an empty body, without reaching the handler, and the connection
// closes. A request that announces a body is shown to the admission first (its head only); its
// refusal is answered at once, before "100 Continue" and before any of the body is read. Every answer carries "Server: Welmora" and a Content-Length, and, while the
// connection stays open, "Keep-Alive: timeout=5". The handler's body is sent whole (a file
// body a piece at a time, read as the client takes it): a Range header changes nothing here. An exception escaping the handler is answered 500 with an empty
// body.
class WelmoraHTTPServer {
public:
    static constexpr std::size_t maxBodyBytes = 4 * 1024 * 1024;

    WelmoraHTTPServer();
    ~WelmoraHTTPServer();
    WelmoraHTTPServer(const WelmoraHTTPServer&) = delete;
    WelmoraHTTPServer& operator=(const WelmoraHTTPServer&) = delete;

    // Stops any earlier run, binds `host` (that address only) on `port` and serves on a thread
    // of its own. Port 0 takes any free port; port() then reports the one bound. Throws
    // HTTPServerError describing the failure when the address cannot be bound, and is then
    // stopped.
    void start(HTTPHandler handler, const std::string& host, int port, HeadRequests heads = HeadRequests::refused);
    void start(HTTPHandler handler, const std::string& host, int port, HTTPServerOptions options);
    // The connections open now, the most it holds at once (within the descriptor limit), and
    // the bytes connections hold beyond each one's small allowance (0 when stopped): for tests
    // of the limits.
    std::size_t connectionCount() const;
    std::size_t connectionCap() const;
    std::size_t heldBytes() const;
    // The deferred answers waiting their turn or being made now (0 when stopped): for tests.
    std::size_t deferredCount() const;
    // Closes the listener and ends connections idling between requests at once; requests under
    // way may finish and their answers go out for up to a second, then every connection ends
    // and the serving threads are joined (a handler or deferred answer still being made is
    // waited for, so never call it from a handler; a request not read yet, or whose deferred
    // answer's turn has not come, is answered 503). Nothing happens on a stopped server.
    void stop();
    // Blocks until the current run ends (through stop() on another thread, or by itself);
    // returns at once when no run is under way.
    void wait();

    bool isRunning() const;
    std::optional<int> port() const;  // the bound port; nothing when stopped
    std::string host() const;         // the host of the last start; "127.0.0.1" before any
    // "http://HOST:PORT"; nothing when stopped.
    std::optional<std::string> baseURL() const;

private:
    struct Run;

    void stopLocked();

    mutable std::mutex mutex_;  // held for the whole of start and stop
    std::shared_ptr<Run> run_;
    std::string host_ = "127.0.0.1";
    std::optional<int> port_;
};

}  // namespace welmora
