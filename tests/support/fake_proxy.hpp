#pragma once
// A forward HTTP proxy on 127.0.0.1 that reaches nothing: it answers every absolute-form request
// itself ("via proxy <target>", or a redirect it was given) and keeps the targets it was asked for. ProxyEnvironment points
// the process's proxy variables at it for one test and puts the old values back afterwards.
#include "support/local_server.hpp"
#include "support/scoped_environment.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace welmora::testing {

class FakeProxy {
public:
    // `redirects` maps a target to the address it answers with a 302 redirect to.
    explicit FakeProxy(std::map<std::string, std::string> redirects = {}) : redirects_(std::move(redirects)) {
        auto answer = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                targets_.push_back(req.target);
            }
            if (auto it = redirects_.find(req.target); it != redirects_.end()) {
                res.status = 302;
                res.set_header("Location", it->second);
                return;
            }
            res.set_content("via proxy " + req.target, "image/png");
        };
        server_.server().Get(".*", answer);
        server_.server().Post(".*", answer);
        server_.start();
    }

    std::string url() const { return server_.url(); }
    std::vector<std::string> targets() const {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    const std::map<std::string, std::string> redirects_;
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    LocalServer server_;  // last, so it stops before the state its handler uses goes away
};

// Every proxy variable libcurl reads, set to `proxy` (http, https and all) or unset, with the
// no-proxy list set to `noProxy`.
inline std::vector<std::pair<std::string, std::optional<std::string>>> proxyVariables(
    const std::optional<std::string>& proxy, const std::optional<std::string>& noProxy = std::nullopt) {
    return {{"http_proxy", proxy},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", proxy}, {"HTTPS_PROXY", std::nullopt},
            {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}, {"no_proxy", noProxy}, {"NO_PROXY", std::nullopt}};
}

}  // namespace welmora::testing
