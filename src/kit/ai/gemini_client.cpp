#include "kit/ai/gemini_client.hpp"

#include "kit/ai/llm_exchange.hpp"

#include <algorithm>
#include <cctype>

namespace welmora {

using nlohmann::json;

namespace {
constexpr const char* provider = "Gemini";
}

GeminiClient::GeminiClient(std::string apiKey, std::string model, std::string apiBase, http::Transport transport)
    : HTTPLLMProvider(std::move(apiKey), std::move(model), std::move(apiBase), std::move(transport)) {}

std::string GeminiClient::endpoint() const {
    return llm_exchange::joinTrimmed(apiBase(), "/models/" + model() + ":generateContent");
}

json GeminiClient::geminiSchema(const json& schema) {
    json out = json::object();
    if (!schema.is_object()) return out;
    if (auto it = schema.find("type"); it != schema.end() && it->is_string()) {
        std::string type = it->get<std::string>();
        std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
        out["type"] = type;
    }
    if (auto it = schema.find("description"); it != schema.end() && it->is_string()) out["description"] = *it;
    for (const char* key : {"enum", "required", "nullable", "format"}) {
        if (auto it = schema.find(key); it != schema.end()) out[key] = *it;
    }
    if (const json* properties = llm_exchange::objectMember(schema, "properties")) {
        json converted = json::object();
        for (const auto& [name, value] : properties->items()) {
            if (value.is_object()) converted[name] = geminiSchema(value);
        }
        out["properties"] = std::move(converted);
    }
    if (const json* items = llm_exchange::objectMember(schema, "items")) out["items"] = geminiSchema(*items);
    return out;
}

LLMToolCall GeminiClient::callTool(const std::string& system, const json& tool, const std::string& userText,
                                   int maxTokens) const {
    json body = {
        {"systemInstruction", {{"parts", json::array({{{"text", system}}})}}},
        {"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", userText}}})}}})},
        {"generationConfig",
         {{"responseMimeType", "application/json"},
          {"responseSchema", geminiSchema(toolSchema(tool))},
          {"maxOutputTokens", maxTokens}}},
    };
    std::string encoded = llm_exchange::encode(body);
    auto response = llm_exchange::post(transport(), endpoint(), {{"x-goog-api-key", apiKey()}}, encoded, apiKey());
    if (response.status != 200) {
        throw LLMError(provider, response.status, llm_exchange::errorMessage(response.status, response.body));
    }
    auto doc = llm_exchange::parseObject(response.body);
    if (!doc) throw LLMError(provider, 200, "unparseable response body");

    std::string joined;
    const json* candidates = llm_exchange::objectArray(*doc, "candidates");
    if (candidates && !candidates->empty()) {
        if (const json* content = llm_exchange::objectMember(candidates->front(), "content")) {
            if (const json* parts = llm_exchange::objectArray(*content, "parts")) {
                for (const auto& part : *parts) {
                    auto text = part.find("text");
                    if (text != part.end() && text->is_string()) joined += text->get_ref<const std::string&>();
                }
            }
        }
    }
    if (joined.empty()) throw LLMError(provider, 200, "empty response (check finishReason / safety blocks)");
    auto answer = llm_exchange::parseObject(joined);
    if (!answer) throw LLMError(provider, 200, "response was not a JSON object");

    LLMToolCall call;
    call.input = std::move(*answer);
    if (const json* usage = llm_exchange::objectMember(*doc, "usageMetadata")) {
        call.usage = LLMUsage{llm_exchange::counter(*usage, "promptTokenCount"),
                              llm_exchange::counter(*usage, "candidatesTokenCount"), 0,
                              llm_exchange::counter(*usage, "cachedContentTokenCount")};
    }
    return call;
}

}  // namespace welmora
