#pragma once
// The one interface through which every AI feature gets a structured answer from a language
// model: a system prompt, a tool description (name, description, JSON Schema of the answer) and
// the user's text go in; exactly one JSON object fitting the schema comes back, with the token
// usage of the call. A call is one blocking HTTP request: no conversation, no streaming, no
// retries. Run it on a worker thread.
#include "kit/support/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace welmora {

struct LLMUsage {
    std::int64_t inputTokens = 0;
    std::int64_t outputTokens = 0;
    std::int64_t cacheCreationInputTokens = 0;
    std::int64_t cacheReadInputTokens = 0;

    bool operator==(const LLMUsage&) const = default;
};

struct LLMToolCall {
    nlohmann::json input = nlohmann::json::object();  // the answer: always a JSON object
    std::optional<LLMUsage> usage{};                  // absent when the response had none
};

// An API failure or an unusable answer of any provider's client ("Anthropic", "OpenAI",
// "OpenAI-compatible", "Gemini"): "<provider> API error <status>: <message>".
// The status is the HTTP status, -1 when there was no HTTP response, and 200 when a successful
// response could not be used.
class LLMError : public Error {
public:
    LLMError(std::string provider, long status, std::string message);
    const std::string& provider() const { return provider_; }
    long status() const { return status_; }
    const std::string& message() const { return message_; }

private:
    std::string provider_;
    long status_;
    std::string message_;
};

// A request that would carry an API key over plain http to a host that is neither this machine
// nor on a private network. It is refused before anything is sent.
class InsecureKeyTransportError : public Error {
public:
    using Error::Error;
};

class LLMProvider {
public:
    static constexpr int defaultMaxTokens = 8192;

    virtual ~LLMProvider() = default;

    // Asks the model for one object fitting `tool`'s "input_schema". Throws the transport's
    // errors (http::TransportError), Error when the request cannot be encoded, and the
    // client's API error (LLMError).
    virtual LLMToolCall callTool(const std::string& system, const nlohmann::json& tool, const std::string& userText,
                                 int maxTokens) const = 0;

    // The same with an output limit of 8192 tokens (the form every feature uses).
    LLMToolCall callTool(const std::string& system, const nlohmann::json& tool, const std::string& userText) const {
        return callTool(system, tool, userText, defaultMaxTokens);
    }

    // The tool's "input_schema" when it is an object, else {"type": "object"}.
    static nlohmann::json toolSchema(const nlohmann::json& tool);
    // The tool's "name" when it is a text, else "result".
    static std::string toolName(const nlohmann::json& tool);
};

}  // namespace welmora
