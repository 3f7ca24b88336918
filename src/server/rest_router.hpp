#pragma once
// The route table of the local API: GET and HEAD /health without a key, the REST routes under /api/v1
// behind the bearer key, each turned into one call on the vault service, and its answers and
// error mapping, and POST /mcp, the MCP endpoint behind the same key.
#include "server/api_keys.hpp"
#include "server/http_server.hpp"
#include "server/json_rpc.hpp"
#include "server/router.hpp"
#include "server/vault_service.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace welmora::WelmoraRouterBuilder {

// The whole table over one service and one authenticator.
Router make(std::shared_ptr<VaultService> service, Authenticator authenticator);
// A router with GET and HEAD /health only.
Router make();

// How the local server serves the router: handler() answers with it (HEAD where a HEAD route
// exists, else 404 as the transport refused HEAD before), and serverOptions() lets HEAD through
// and has the router judge each head that announces a body before the body is read.
HTTPHandler handler(const Router& router);
HTTPServerOptions serverOptions(const Router& router);

// Refuses the request (HTTPError) unless its identity holds `scope` and, when a path is given and
// the key has a folder allowlist, the path in its standard form lies in one of the folders.
void authorize(const WelmoraRequestContext& context, APIScope scope, std::optional<std::string_view> path = std::nullopt);
// The status and message a failure of the service becomes: a fixed message per case of the
// service's own failures (its detail instead, when it carries one), what() for any other.
HTTPError httpError(const std::exception& error);
// 200 with a record's JSON; "application/json; charset=utf-8" for read answers, "application/json"
// for the answers of the write routes.
HTTPResponse recordAnswer(const nlohmann::json& record);
HTTPResponse ok(const nlohmann::json& record);
// 409 for a note the user is editing: {"reason":"user_editing","since":"<ISO 8601>"}.
HTTPResponse conflict(Date since);
// 200 with a JSON-RPC response as "application/json".
HTTPResponse mcpResponse(const JSONRPCResponse& response);

}  // namespace welmora::WelmoraRouterBuilder
