/*
 * Sends one request to Gemini's generateContent endpoint, with the tool's input schema turned into
 * a response schema, so the JSON text of the answer takes the place of a tool call's input.
 * callTool builds the body from the system text, the user text, the converted schema and the token
 * limit, then posts it with the key in a header. It joins the text parts of the first candidate
 * and parses the result as one JSON object. A non-200 status, an unparseable body, empty text or a
 * non-object answer each throw LLMError.
 */
#include "kit/ai/gemini_client.hpp"

#include "kit/ai/llm_exchange.hpp"
#include "kit/support/json_read.hpp"

#include <algorithm>
#include <cctype>

namespace welmora {

using nlohmann::json;

namespace {
// The provider name given to every LLMError thrown in this file.
constexpr const char* geminiProvider = "Gemini";
}

GeminiClient::GeminiClient(std::string apiKey, std::string model, std::string apiBase, http::Transport transport)
    : HTTPLLMProvider(std::move(apiKey), std::move(model), std::move(apiBase), std::move(transport)) {}

std::string GeminiClient::endpoint() const {
    return llm_exchange::joinTrimmed(apiBase(), "/models/" + model() + ":generateContent");
}

// A non-object schema gives an empty object, and unlisted keys are dropped at every level. For
// example, {"type":"array","items":{"type":"string"},"minItems":1} becomes
// {"type":"ARRAY","items":{"type":"STRING"}}.
json GeminiClient::geminiSchema(const json& schema) {
    json out = json::object();
    if (!schema.is_object()) return out;
    if (const std::string* found = json_read::string(schema, "type")) {
        std::string type = *found;
        // The cast to unsigned char keeps std::toupper defined for bytes above 127.
        std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
        out["type"] = type;
    }
    if (const std::string* description = json_read::string(schema, "description")) out["description"] = *description;
    // These four are copied unchanged whatever their JSON type, so "required" keeps its array of
    // names.
    for (const char* key : {"enum", "required", "nullable", "format"}) {
        if (const json* value = json_read::member(schema, key)) out[key] = *value;
    }
    if (const json* properties = json_read::object(schema, "properties")) {
        json converted = json::object();
        for (const auto& [name, value] : properties->items()) {
            // Property values that are not objects are left out of "properties".
            if (value.is_object()) converted[name] = geminiSchema(value);
        }
        out["properties"] = std::move(converted);
    }
    if (const json* items = json_read::object(schema, "items")) out["items"] = geminiSchema(*items);
    return out;
}

LLMToolCall GeminiClient::callTool(const std::string& system, const json& tool, const std::string& userText,
                                   int maxTokens) const {
    // The schema from toolSchema(tool) goes through geminiSchema, and responseMimeType asks for
    // JSON text instead of prose.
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
        throw LLMError(geminiProvider, response.status, llm_exchange::errorMessage(response.status, response.body));
    }
    auto doc = json_read::parseObject(response.body);
    if (!doc) throw LLMError(geminiProvider, 200, "unparseable response body");

    // The answer is the concatenation of every text part of the first candidate. Parts without a
    // text string are skipped, and later candidates are ignored.
    std::string joined;
    const json* candidates = json_read::objectArray(*doc, "candidates");
    if (candidates && !candidates->empty()) {
        if (const json* content = json_read::object(candidates->front(), "content")) {
            if (const json* parts = json_read::objectArray(*content, "parts")) {
                for (const auto& part : *parts) {
                    if (const std::string* text = json_read::string(part, "text")) joined += *text;
                }
            }
        }
    }
    // The text is also empty when there is no candidate, no content or no parts array.
    if (joined.empty()) throw LLMError(geminiProvider, 200, "empty response (check finishReason / safety blocks)");
    auto answer = json_read::parseObject(joined);
    if (!answer) throw LLMError(geminiProvider, 200, "response was not a JSON object");

    LLMToolCall call;
    call.input = std::move(*answer);
    if (const json* usage = json_read::object(*doc, "usageMetadata")) {
        // Usage is set only when usageMetadata is present; a missing count reads as 0.
        call.usage = LLMUsage{json_read::integer(*usage, "promptTokenCount").value_or(0),
                              json_read::integer(*usage, "candidatesTokenCount").value_or(0), 0,
                              json_read::integer(*usage, "cachedContentTokenCount").value_or(0)};
    }
    return call;
}

}  // namespace welmora
