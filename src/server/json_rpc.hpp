#pragma once
// The JSON-RPC 2.0 envelope of the MCP endpoint: one request read from one HTTP body, one
// response written for it. Batches are not accepted.
#include "kit/support/error.hpp"
#include "server/json_value.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace welmora {

// A body that is not JSON at all (malformed, empty, or nested too deeply to read): answered with
// the parse error. The reason is only for logs.
class JSONRPCReadError : public Error {
public:
    using Error::Error;
};

// A body that is JSON but no valid JSON-RPC 2.0 request (another kind of value, a batch, a
// "jsonrpc" other than "2.0", an id that is neither an integer nor a string, a missing method):
// answered with the invalid-request error. The reason is only for logs.
class JSONRPCInvalidRequestError : public Error {
public:
    using Error::Error;
};

// A request id: a 64-bit integer or a string. Equal only when of the same kind and value, so 7
// and "7" are different ids.
struct JSONRPCID {
    std::variant<std::int64_t, std::string> value;

    JSONRPCID(std::int64_t number) : value(number) {}  // NOLINT: reads like the id it is
    JSONRPCID(std::string text) : value(std::move(text)) {}  // NOLINT
    JSONRPCID(const char* text) : value(std::string(text)) {}  // NOLINT

    nlohmann::json toJSON() const;
    friend bool operator==(const JSONRPCID&, const JSONRPCID&) = default;
};

struct JSONRPCRequest {
    std::string jsonrpc;  // always "2.0"
    std::optional<JSONRPCID> id;  // nothing for a notification (absent or null)
    std::string method;
    std::optional<JSONValue> params;  // nothing when absent or null

    // Reads one request object: "jsonrpc" exactly "2.0", a "method" string, an "id" that is a
    // 64-bit integer, a string, null or absent, any "params"; other members are ignored. Text that
    // is no JSON (malformed, too deeply nested, empty) throws JSONRPCReadError; JSON that is no
    // such object (an array of requests, another "jsonrpc", an id of another kind such as 1.5,
    // true or an integer beyond 64 bits, a missing method) throws JSONRPCInvalidRequestError.
    static JSONRPCRequest decode(std::string_view body);
};

struct JSONRPCError {
    std::int64_t code = 0;
    std::string message;

    // The errors the endpoint answers with.
    static JSONRPCError parseError() { return {-32700, "Parse error"}; }
    static JSONRPCError invalidRequest() { return {-32600, "Invalid Request"}; }
    static JSONRPCError methodNotFound() { return {-32601, "Method not found"}; }
    static JSONRPCError invalidParams() { return {-32602, "Invalid params"}; }

    friend bool operator==(const JSONRPCError&, const JSONRPCError&) = default;
};

struct JSONRPCResponse {
    std::optional<JSONRPCID> id;  // nothing only for the answer to an unreadable or invalid body
    std::optional<JSONValue> result;
    std::optional<JSONRPCError> error;  // set instead of a result when the call failed

    // {"jsonrpc":"2.0","id":ID or null, then "error":{"code","message"} or "result": the result or
    // null}; never both. Throws JSONWriteError for a result without a JSON form.
    nlohmann::json toJSON() const;
    // Compact, "/" written as itself; "{}" when the response has no JSON form.
    std::string encode() const;
};

}  // namespace welmora
