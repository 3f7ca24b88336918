#pragma once
// A language model in the test's own process for the tests of the AI features: it keeps the
// system prompt, tool, user text and output limit of every call and answers them with a script
// of tool inputs or provider errors, one after another, the last one repeating. Calls may come
// from several threads.
#include "kit/ai/llm_provider.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace welmora::testing {

class StubProvider : public LLMProvider {
public:
    // A tool input, or the provider error "<provider> API error <status>: <message>" when
    // `status` is not 0.
    struct Reply {
        nlohmann::json input = nlohmann::json::object();
        long status = 0;
        std::string message{};
        std::string provider{};
    };
    struct Call {
        std::string system;
        nlohmann::json tool;
        std::string userText;
        int maxTokens = 0;
    };

    static Reply answer(const nlohmann::json& input) { return Reply{input}; }
    static Reply failure(long status = 500, std::string message = "overloaded", std::string provider = "Anthropic") {
        return Reply{nlohmann::json::object(), status, std::move(message), std::move(provider)};
    }

    // Answers {} until told otherwise.
    StubProvider() : StubProvider(std::vector<Reply>{Reply{}}) {}
    explicit StubProvider(std::vector<Reply> script) : script_(std::move(script)) {}

    // Every call from now on gets this reply.
    void reply(Reply reply) { script({std::move(reply)}); }
    // The calls from now on get these replies in turn; the last one repeats.
    void script(std::vector<Reply> replies) {
        std::lock_guard lock(mutex_);
        script_ = std::move(replies);
        next_ = 0;
    }

    LLMToolCall callTool(const std::string& system, const nlohmann::json& tool, const std::string& userText,
                         int maxTokens) const override {
        std::lock_guard lock(mutex_);
        calls_.push_back({system, tool, userText, maxTokens});
        const Reply reply = script_.empty() ? Reply{} : script_[std::min(next_++, script_.size() - 1)];
        if (reply.status != 0) throw LLMError(reply.provider, reply.status, reply.message);
        return {reply.input, std::nullopt};
    }
    using LLMProvider::callTool;

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    Call last() const {
        std::lock_guard lock(mutex_);
        return calls_.empty() ? Call{} : calls_.back();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Reply> script_;
    mutable std::size_t next_ = 0;
    mutable std::vector<Call> calls_;
};

}  // namespace welmora::testing
