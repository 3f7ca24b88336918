/*
 * Checks the JSON-RPC 2.0 layer from both ends. JSONRPCRequest::decode turns a body into method,
 * optional id and optional params. It throws JSONRPCReadError for text that does not read as JSON,
 * and JSONRPCInvalidRequestError for JSON that is not a single request. JSONRPCResponse::encode is
 * checked against exact bodies and against the request context's writer applied to the response's
 * toJSON tree, so the two paths must stay byte-identical.
 */
#include "server/json_rpc.hpp"
#include "server/request_context.hpp"

#include <gtest/gtest.h>

#include <limits>

using welmora::JSONRPCError;
using welmora::JSONRPCID;
using welmora::JSONRPCInvalidRequestError;
using welmora::JSONRPCReadError;
using welmora::JSONRPCRequest;
using welmora::JSONRPCResponse;
using welmora::JSONValue;
using welmora::WelmoraRequestContext;

TEST(JSONRPCRequest, ReadsIdsMethodAndParams) {
    struct Case {
        std::string body;
        std::optional<JSONRPCID> id;
        std::string params;  // written back; empty for none
    };
    // Both ends of the signed 64-bit range survive exactly. A missing id and "id":null both give
    // no id, "params":null reads the same as no params, and unknown members such as "extra" are
    // ignored.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", JSONRPCID(7), ""},
        {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", JSONRPCID("7"), ""},
        {R"({"jsonrpc":"2.0","id":-1,"method":"ping"})", JSONRPCID(-1), ""},
        {R"({"jsonrpc":"2.0","id":"","method":"ping"})", JSONRPCID(""), ""},
        {R"({"jsonrpc":"2.0","id":9223372036854775807,"method":"ping"})", JSONRPCID(std::numeric_limits<std::int64_t>::max()), ""},
        {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})", JSONRPCID(std::numeric_limits<std::int64_t>::min()), ""},
        {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt, ""},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt, ""},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})", JSONRPCID(1), ""},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1,"a/b"]})", JSONRPCID(1), R"([1,"a/b"])"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":{}},"extra":true})", JSONRPCID(1), R"({"x":{}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const JSONRPCRequest request = JSONRPCRequest::decode(c.body);
        EXPECT_EQ(request.method, "ping");
        EXPECT_EQ(request.id, c.id);
        // Params are compared by writing them back through toJSON, so the expected text is the
        // writer's compact form.
        EXPECT_EQ(request.params ? request.params->toJSON().dump() : "", c.params);
    }
    // A body without an id is still decoded, and the version member is kept as given.
    EXPECT_EQ(JSONRPCRequest::decode(R"({"jsonrpc":"2.0","method":"m"})").jsonrpc, "2.0");
    // An integer id and a string id with the same digits must not compare equal.
    EXPECT_NE(JSONRPCID(7), JSONRPCID("7"));
}

// Each body fails before any request rule applies: empty, truncated, trailing text after the
// object, an invalid byte inside a string, and params nested 300 arrays deep.
TEST(JSONRPCRequest, TextThatIsNoJSONIsAParseError) {
    const std::string refused[] = {
        "",
        "{",
        R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
        R"({"jsonrpc":"2.0","id":1,"method":"p)" "\xff" R"("})",
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(300, '[') + std::string(300, ']') + "}",
    };
    for (const std::string& body : refused) {
        EXPECT_THROW(JSONRPCRequest::decode(body), JSONRPCReadError) << body;
    }
}

// A top-level value that is not an object is refused, and so is a batch array. So are ids that are
// not an integer or string (1.0 counts as a fraction), integer ids one past either end of int64,
// and a missing or non-string method. A jsonrpc member that is absent, not a string, or not
// exactly "2.0" (trailing space included) is refused too, even without an id.
TEST(JSONRPCRequest, JSONThatIsNoValidRequestIsAnInvalidRequest) {
    // Read as JSON, but not a JSON-RPC 2.0 request: a different error from text that does not
    // read at all.
    const std::string refused[] = {
        "null",
        "\"ping\"",
        "[]",
        R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
        R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
        R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
        R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})",
        R"({"jsonrpc":"2.0","id":1})",
        R"({"jsonrpc":"2.0","id":1,"method":null})",
        R"({"jsonrpc":"2.0","id":1,"method":3})",
        R"({"id":1,"method":"ping"})",
        R"({"jsonrpc":2,"id":1,"method":"ping"})",
        R"({"jsonrpc":null,"id":1,"method":"ping"})",
        R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
        R"({"jsonrpc":"2.0 ","id":1,"method":"ping"})",
        R"({"jsonrpc":"1.0","method":"notify"})",
    };
    for (const std::string& body : refused) {
        EXPECT_THROW(JSONRPCRequest::decode(body), JSONRPCInvalidRequestError) << body;
    }
}

// Members come out in sorted key order (error, id, jsonrpc, result). The id is written as null
// when absent, and a response with neither result nor error gets "result":null.
TEST(JSONRPCResponse, WritesIdAlwaysAndResultOrError) {
    struct Case {
        JSONRPCResponse response;
        std::string written;
    };
    const Case cases[] = {
        {{JSONRPCID(7), JSONValue(JSONValue::Object{}), std::nullopt}, R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {{JSONRPCID("7"), JSONValue("a/b"), std::nullopt}, R"({"id":"7","jsonrpc":"2.0","result":"a/b"})"},
        {{JSONRPCID(1), std::nullopt, std::nullopt}, R"({"id":1,"jsonrpc":"2.0","result":null})"},
        {{std::nullopt, std::nullopt, JSONRPCError::parseError()}, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {{std::nullopt, std::nullopt, JSONRPCError::invalidRequest()},
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        // An error wins over a result: never both.
        {{JSONRPCID(2), JSONValue(1), JSONRPCError::methodNotFound()}, R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})"},
        {{JSONRPCID(3), std::nullopt, JSONRPCError::invalidParams()}, R"({"error":{"code":-32602,"message":"Invalid params"},"id":3,"jsonrpc":"2.0"})"},
        // A result without a JSON form gives an empty object rather than a broken body.
        {{JSONRPCID(4), JSONValue(std::numeric_limits<double>::infinity()), std::nullopt}, "{}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.response.encode(), c.written);
    }
}

// Written as the JSON tree writer writes the response's tree, a tool's big text included.
TEST(JSONRPCResponse, WritesAsTheTreeWriterDoes) {
    // Every code from 0 to 0x7F, then quotes, a backslash, multibyte text and raw bytes, so the
    // comparison covers each escape both writers must produce alike.
    std::string text;
    for (int c = 0; c < 0x80; ++c) text += static_cast<char>(c);
    text += "\"quoted\" \\ ünïcødé 🙂 / bad: \x80\xC0\xAF\xED\xA0\x80";
    std::string big;
    while (big.size() < (1u << 20)) big += R"({"content":"a \"note\"\n","outgoingLinks":[{"target":"x"}]} )" + text;
    const JSONValue tool = JSONValue::Object{
        {"content", JSONValue::Array{JSONValue::Object{{"type", "text"}, {"text", big}}}},
        {"isError", false},
    };
    const JSONValue nested = JSONValue::Object{{"b", JSONValue::Array{1, -2.5, 0.1, true, nullptr, "x"}}, {"a", JSONValue::Object{{text, text}}}};
    // The text appears in a result, a string id, an error message and an object key, beside the
    // minimum int64 id and an empty result.
    const JSONRPCResponse responses[] = {
        {JSONRPCID(7), tool, std::nullopt},
        {JSONRPCID(std::string("id \"") + text), nested, std::nullopt},
        {JSONRPCID(-9223372036854775807LL - 1), JSONValue(text), std::nullopt},
        {std::nullopt, std::nullopt, JSONRPCError{-32000, text}},
        {JSONRPCID(1), std::nullopt, std::nullopt},
    };
    for (const JSONRPCResponse& response : responses) {
        // encode must match the request context's writer on the same tree byte for byte.
        EXPECT_EQ(response.encode(), WelmoraRequestContext::encode(response.toJSON()));
    }
}
