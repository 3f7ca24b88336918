#pragma once
// A fake Anthropic Messages endpoint on 127.0.0.1 that answers the requests it receives with a
// script of replies, one after another (the last one repeats), and keeps the system prompt, tool
// and user text of every request, so tests can check what a feature sent and how it reads answers.
#include "kit/ai/anthropic_client.hpp"
#include "support/local_server.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace welmora::testing {

class ScriptedModel {
public:
    struct Reply {
        int status = 200;
        std::string body;
    };
    struct Request {
        std::string system;
        nlohmann::json tool;
        std::string userText;
        int maxTokens = 0;
    };

    // A successful answer whose tool input is `input`.
    static Reply answer(const nlohmann::json& input) {
        nlohmann::json body = {{"content", nlohmann::json::array({{{"type", "tool_use"}, {"name", "t"}, {"input", input}}})}};
        return {200, body.dump()};
    }
    static Reply failure(int status = 500) {
        return {status, R"({"type":"error","error":{"type":"api_error","message":"overloaded"}})"};
    }

    explicit ScriptedModel(std::vector<Reply> script) : script_(std::move(script)) {
        server_.server().Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            auto body = nlohmann::json::parse(req.body, nullptr, false);
            Request r;
            if (body.is_object()) {
                r.system = body.value("/system/0/text"_json_pointer, std::string());
                r.tool = body.value("/tools/0"_json_pointer, nlohmann::json());
                r.userText = body.value("/messages/0/content"_json_pointer, std::string());
                r.maxTokens = body.value("max_tokens", 0);
            }
            requests_.push_back(std::move(r));
            const Reply& reply = script_.empty() ? fallback_ : script_[std::min(next_, script_.size() - 1)];
            ++next_;
            res.status = reply.status;
            res.set_content(reply.body, "application/json");
        });
        server_.start();
    }

    AnthropicClient client() const { return AnthropicClient("test-key", "test-model", server_.url()); }
    std::string url() const { return server_.url(); }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Reply> script_;
    Reply fallback_ = failure();
    std::size_t next_ = 0;
    std::vector<Request> requests_;
    LocalServer server_;  // last, so it stops before the state its handler uses goes away
};

}  // namespace welmora::testing
