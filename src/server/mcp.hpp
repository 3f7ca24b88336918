#pragma once
// The MCP endpoint: Model Context Protocol requests, carried as JSON-RPC over the local server,
// answered from the vault service. Four methods ("initialize", "ping", "tools/list",
// "tools/call") and a fixed table of fourteen tools. Tool failures are tool results with
// "isError" true; only malformed calls get JSON-RPC errors. Nothing is kept between requests.
#include "kit/support/error.hpp"
#include "server/http_message.hpp"
#include "server/json_rpc.hpp"
#include "server/json_value.hpp"
#include "server/request_context.hpp"
#include "server/vault_service.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

// A tool's refusal of its arguments; what() becomes the tool-error text unchanged.
class MCPToolError : public Error {
public:
    using Error::Error;
};

struct MCPTool {
    // Runs the tool: the call's arguments (any JSON value), the service, the caller. Returns the
    // result text; throws MCPToolError for an argument problem, or the service's error.
    using Call = std::function<std::string(const JSONValue& arguments, VaultService& service, const APIIdentity& identity)>;
    // The same result text written as a JSON string (quotes included), shared with the service's
    // kept answers rather than made for each call; throws as Call does.
    using SharedCall =
        std::function<std::shared_ptr<const std::string>(const JSONValue& arguments, VaultService& service, const APIIdentity& identity)>;

    std::string name;
    std::string description;  // shown to the model
    APIScope scope;           // the scope a caller must hold
    std::string schema;       // the input schema, a JSON Schema object as JSON text
    Call call;
    SharedCall sharedCall = nullptr;  // for the tools whose text the service keeps (read_note)
};

namespace MCP {

// The fourteen tools in listing order: ten that need "read", then four that need "write".
extern const std::vector<MCPTool> tools;

// The answer to one request; nothing for a notification (no id, or a null one), for which nothing
// runs. Never throws. Of the identity, the scopes decide which tools may run and a non-empty
// folder allowlist which paths a tool may name; writes are journaled as "agent".
std::optional<JSONRPCResponse> handle(const JSONRPCRequest& request, VaultService& service, const APIIdentity& identity);

// The HTTP answer to one request: 200 with the encoded response of handle(), as
// "application/json"; nothing for a notification. A successful read_note's result text is the
// service's kept answer of the note (readNoteAnswerQuoted), sent shared and not copied, so that
// slow readers of one note hold one copy between them; the bytes are those of handle()'s.
std::optional<HTTPResponse> answer(const JSONRPCRequest& request, VaultService& service, const APIIdentity& identity);

// Whether the request calls a tool that changes the vault (one of the tools that need "write"),
// and so waits for the vault's write lock: a tools/call with an id naming such a tool.
bool changesVault(const JSONRPCRequest& request);

// {"content":[{"type":"text","text":TEXT}],"isError":false or true}.
JSONValue toolResult(std::string text);
JSONValue toolError(std::string text);
// The tool-error text of a failure: fixed texts for the vault service's own failures (their
// detail instead, when they carry one), what() for any other.
std::string describe(const std::exception& error);
// The non-empty string argument `key`, unchanged; MCPToolError "Missing required argument: KEY"
// when the arguments are no object with members, or the member is missing, not a string, or empty.
std::string requireString(const JSONValue& arguments, std::string_view key);

// A record's compact JSON with keys in ascending order, dates in ISO 8601 and "/" as itself;
// "{}" when the record has no JSON form (a frontmatter number that is not finite).
template <typename Record>
std::string encodeJSON(const Record& record) {
    try {
        // nlohmann's objects keep their members sorted by key.
        return WelmoraRequestContext::encode(nlohmann::json(record));
    } catch (const JSONWriteError&) {
        return "{}";
    }
}

// Whether an Origin field names this machine: scheme http or https, host localhost, an IPv4
// address in 127.0.0.0/8 or [::1], with or without a port, and nothing more.
bool isLoopbackOrigin(std::string_view origin);
// Router middleware that keeps web pages off the endpoint (DNS rebinding): a request with an
// Origin field that is not a loopback origin is refused with 403 "Origin not allowed" before
// anything else looks at it. A request without the field (an agent's own client) passes.
std::optional<HTTPResponse> checkOrigin(const HTTPRequest& request, WelmoraRequestContext& context);

}  // namespace MCP

}  // namespace welmora
