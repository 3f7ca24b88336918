#pragma once
// A language model for planner tests: an OpenAI-style client talking to the fake service on
// 127.0.0.1, which answers every call with the tool input the test set and keeps every request.
#include "kit/ai/fake_provider.hpp"
#include "kit/ai/openai_client.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace welmora::testing {

class FakeModel {
public:
    FakeModel()
        : client_(std::make_shared<OpenAIClient>("sk-test", "gpt-test", fake_.url("/v1"), "OpenAI", http::curlTransport())) {
        answer(nlohmann::json::object());
    }

    // Every call from now on answers with `input` as the tool's input.
    void answer(const nlohmann::json& input) {
        const nlohmann::json toolCall = {{"function", {{"name", "t"}, {"arguments", input.dump()}}}};
        const nlohmann::json message = {{"tool_calls", nlohmann::json::array({toolCall})}};
        fake_.reply(200, nlohmann::json{{"choices", nlohmann::json::array({{{"message", message}}})}}.dump());
    }
    // Every call from now on gets this raw HTTP answer.
    void reply(int status, std::string body) { fake_.reply(status, std::move(body)); }

    std::shared_ptr<const LLMProvider> provider() const { return client_; }
    const LLMProvider& client() const { return *client_; }

    std::size_t calls() const { return fake_.requests().size(); }
    // The system prompt, user text and tool name of the last call.
    std::string lastSystem() const { return lastBody()["messages"][0]["content"]; }
    std::string lastUserText() const { return lastBody()["messages"][1]["content"]; }
    std::string lastToolName() const { return lastBody()["tools"][0]["function"]["name"]; }

private:
    nlohmann::json lastBody() const { return nlohmann::json::parse(fake_.last().body); }

    FakeProvider fake_;
    std::shared_ptr<OpenAIClient> client_;
};

}  // namespace welmora::testing
