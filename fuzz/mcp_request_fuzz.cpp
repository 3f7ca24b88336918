// One body posted to the MCP endpoint over a fixed vault: the JSON-RPC envelope read, the method
// dispatched, a tool's arguments decoded (strings, integers in their several spellings, flags)
// and the tool run. The input is the body.
//
// Properties: the answer is JSON (or nothing, for a notification); a tool's result is one text
// content item with an isError flag; no answer names or shows anything outside the vault, and
// nothing beside it changes. What the envelope's errors say is not checked here.
#include "server/api_keys.hpp"
#include "server/json_rpc.hpp"
#include "server/mcp.hpp"
#include "server/rest_router.hpp"
#include "support/fixed_vault.hpp"
#include "support/fuzz_check.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace welmora;
using fuzz::require;

constexpr std::string_view key = "fuzz-key";

// Whether the body asks for a tool that may change the vault.
bool callsWriteTool(std::string_view body) {
    try {
        const JSONRPCRequest request = JSONRPCRequest::decode(body);
        if (request.method != "tools/call" || !request.params) return false;
        const JSONValue* name = request.params->member("name");
        if (!name || !name->string()) return false;
        return std::any_of(MCP::tools.begin(), MCP::tools.end(),
                           [&](const MCPTool& tool) { return tool.name == *name->string() && tool.scope == APIScope::write; });
    } catch (const JSONRPCReadError&) {
        return false;
    }
}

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
    static fuzz::FixedVault vault;
    static const Router router = WelmoraRouterBuilder::make(
        vault.service(), Authenticator::bearer({APIKey{std::string(key), "fuzz", {APIScope::read, APIScope::write}, {}}}));

    const std::string_view body(reinterpret_cast<const char*>(data), size);
    HTTPRequest request{"POST", "/mcp", {{"Authorization", "Bearer " + std::string(key)}, {"Content-Type", "application/json"}}, std::string(body)};
    const HTTPResponse response = router.handle(request);
    const std::string context = fuzz::excerpt(body) + " -> " + std::to_string(response.status) + " " + fuzz::excerpt(response.body);

    require(response.status >= 200 && response.status < 500, "the endpoint answers every body", context);
    vault.checkAnswer(response.body, body);
    if (!response.body.empty()) {
        const nlohmann::json answer = nlohmann::json::parse(response.body, nullptr, false);
        require(!answer.is_discarded(), "the answer is JSON", context);
        if (answer.is_object() && answer.contains("result") && answer["result"].is_object() && answer["result"].contains("content")) {
            checkToolResult(answer["result"], context);
        }
    }

    vault.checkOutside(body);
    if (callsWriteTool(body)) vault.restore();
    return 0;
}
