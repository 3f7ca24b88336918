#pragma once
// A fake language-model service on 127.0.0.1 for the client tests and for programs run by the
// tests: it keeps every request it receives as sent and answers them with a script of replies,
// one after another, the last one repeating.
#include "support/local_server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace welmora::testing {

struct RecordedRequest {
    std::string method;
    std::string path;  // as sent, query included
    httplib::Headers headers;
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);  // httplib compares header names without case
        return it == headers.end() ? std::string("(absent)") : it->second;
    }
    nlohmann::json parsedBody() const { return nlohmann::json::parse(body); }
};

class FakeModelServer {
public:
    struct Reply {
        int status = 200;
        std::string body = "{}";
        std::string contentType = "application/json";
    };

    // An Anthropic Messages answer whose tool input is `input`.
    static Reply anthropicAnswer(const nlohmann::json& input) {
        const nlohmann::json block = {{"type", "tool_use"}, {"name", "t"}, {"input", input}};
        return {200, nlohmann::json{{"content", nlohmann::json::array({block})}}.dump()};
    }
    // An Anthropic Messages error answer with the message "overloaded".
    static Reply anthropicFailure(int status = 500) {
        return {status, R"({"type":"error","error":{"type":"api_error","message":"overloaded"}})"};
    }

    // Answers "{}" with status 200 until told otherwise.
    FakeModelServer() : FakeModelServer(std::vector<Reply>{Reply{}}) {}
    explicit FakeModelServer(std::vector<Reply> script) : script_(std::move(script)) {
        server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            requests_.push_back({req.method, req.target, req.headers, req.body});
            const Reply reply = script_.empty() ? Reply{} : script_[std::min(next_++, script_.size() - 1)];
            res.status = reply.status;
            res.set_content(reply.body, reply.contentType);
        });
        server_.start();
    }

    // Every request from now on gets this answer.
    void reply(int status, std::string body, std::string contentType = "application/json") {
        script({{status, std::move(body), std::move(contentType)}});
    }
    // The requests from now on get these answers in turn; the last one repeats.
    void script(std::vector<Reply> replies) {
        std::lock_guard lock(mutex_);
        script_ = std::move(replies);
        next_ = 0;
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    RecordedRequest last() const {
        std::lock_guard lock(mutex_);
        return requests_.empty() ? RecordedRequest{} : requests_.back();
    }
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path = "") const { return server_.url(path); }

private:
    mutable std::mutex mutex_;
    std::vector<Reply> script_;
    std::size_t next_ = 0;
    std::vector<RecordedRequest> requests_;
    LocalServer server_;  // last, so it stops before the state its handler uses goes away
};

}  // namespace welmora::testing
