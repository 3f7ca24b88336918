#pragma once
// A fake language-model service on 127.0.0.1: records every request it receives and answers
// each with the reply the test set.
#include "support/local_server.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace welmora::testing {

struct RecordedRequest {
    std::string method;
    std::string path;      // as sent, query included
    httplib::Headers headers;
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);  // httplib compares header names without case
        return it == headers.end() ? std::string("(absent)") : it->second;
    }
};

class FakeProvider {
public:
    FakeProvider() {
        server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            requests_.push_back({req.method, req.target, req.headers, req.body});
            res.status = status_;
            res.set_content(body_, contentType_);
        });
        server_.start();
    }

    void reply(int status, std::string body, std::string contentType = "application/json") {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
        contentType_ = std::move(contentType);
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    RecordedRequest last() const {
        std::lock_guard lock(mutex_);
        return requests_.empty() ? RecordedRequest{} : requests_.back();
    }
    std::string url(const std::string& path = "") const { return server_.url(path); }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    int status_ = 200;
    std::string body_ = "{}";
    std::string contentType_ = "application/json";
    LocalServer server_;  // last, so it stops before the state its handler uses goes away
};

}  // namespace welmora::testing
