// One body posted to the MCP endpoint over a fixed vault: the JSON-RPC envelope read, the method
// dispatched, a tool's arguments decoded (strings, integers in their several spellings, flags)
// and the tool run. The input is the body.
//
// Properties: the answer is JSON (or nothing, for a notification); a tool's result is one text
// content item with an isError flag; no answer names or shows anything outside the vault,
// nothing beside it changes, and a tool that fails changes nothing. What the envelope's errors
// say is not checked here.
#include "kit/support/parallel.hpp"
#include "server/api_keys.hpp"
#include "server/rest_router.hpp"
#include "support/fixed_vault.hpp"
#include "support/fuzz_check.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace welmora;
using fuzz::require;

constexpr std::string_view key = "fuzz-key";

void checkToolResult(const nlohmann::json& result, std::string_view context) {
    require(result.is_object() && result.contains("content") && result.contains("isError"), "a tool's result has content and isError",
            context);
    const nlohmann::json& content = result["content"];
    require(content.is_array() && content.size() == 1, "a tool's result is one content item", context);
    require(content[0].value("type", "") == "text" && content[0].contains("text") && content[0]["text"].is_string(),
            "a tool's content item is text", context);
    require(result["isError"].is_boolean(), "isError is a flag", context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Index rebuilds stay on this thread: one core per fuzzing process, and no thread start-up
    // (costly under the sanitizers) on every request.
    const ParallelWidthLimit oneThread(1);
    static fuzz::FixedVault vault;
    static const Router router = WelmoraRouterBuilder::make(
        vault.service(), Authenticator::bearer({APIKey{std::string(key), "fuzz", {APIScope::read, APIScope::write}, {}}}));

    const std::string_view body(reinterpret_cast<const char*>(data), size);
    HTTPRequest request{"POST", "/mcp", {{"Authorization", "Bearer " + std::string(key)}, {"Content-Type", "application/json"}}, std::string(body)};
    const HTTPResponse handled = router.handle(request);
    // The answer as sent: a note read shares its body with the service's kept answers.
    HTTPResponse response = handled;
    response.body = handled.wholeBody();
    const std::string context = fuzz::excerpt(body) + " -> " + std::to_string(response.status) + " " + fuzz::excerpt(response.body);

    require(response.status >= 200 && response.status < 500, "the endpoint answers every body", context);
    vault.checkAnswer(response.body, body);
    bool toolFailed = false;
    if (!response.body.empty()) {
        const nlohmann::json answer = nlohmann::json::parse(response.body, nullptr, false);
        require(!answer.is_discarded(), "the answer is JSON", context);
        if (answer.is_object() && answer.contains("result") && answer["result"].is_object() && answer["result"].contains("content")) {
            checkToolResult(answer["result"], context);
            toolFailed = answer["result"]["isError"] == true;
        }
    }

    vault.checkOutside(body);
    if (vault.changed()) {
        require(!toolFailed, "a tool that fails leaves the vault as it was", context);
        vault.restore();
    }
    return 0;
}
