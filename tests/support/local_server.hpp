#pragma once
// A real HTTP server on 127.0.0.1 (or another loopback address) and a free port, serving on its own thread for one test.
// Register handlers on server() before requests arrive; the destructor stops and joins.
#include <httplib.h>

#include <string>
#include <thread>

namespace welmora::testing {

// Gives a test's client time-outs long enough for a loaded machine running sanitizer builds
// (a minute to read or write, ten seconds to connect), so a slow answer is not taken for none.
inline void patient(httplib::Client& client) {
    client.set_connection_timeout(10);
    client.set_read_timeout(60);
    client.set_write_timeout(60);
}

class LocalServer {
public:
    // Binds `host` (a loopback address) on a free port; handlers may be added before start().
    explicit LocalServer(std::string host = "127.0.0.1");
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    httplib::Server& server() { return server_; }
    // Starts answering; returns once the server is accepting.
    void start();
    int port() const { return port_; }
    // "http://HOST:PORT" followed by `path`.
    std::string url(const std::string& path = "") const;

private:
    httplib::Server server_;
    std::string host_;
    int port_ = -1;
    std::thread thread_;
};

}  // namespace welmora::testing
