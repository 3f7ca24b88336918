#include "support/local_server.hpp"

#include <stdexcept>

namespace welmora::testing {

LocalServer::LocalServer(std::string host) : host_(std::move(host)) {
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0) throw std::runtime_error("could not bind a test server on " + host_);
}

void LocalServer::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket already listens, so early connections wait in its backlog; stop() needs the
    // server loop to be running, hence this wait.
    while (!server_.is_running()) std::this_thread::yield();
}

LocalServer::~LocalServer() {
    // Starting a server that never ran lets stop() close its listening socket too.
    start();
    server_.stop();
    thread_.join();
}

std::string LocalServer::url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
}

}  // namespace welmora::testing
