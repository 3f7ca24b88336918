/*
 * Reads a JSON-RPC 2.0 request from a body and turns answers back into JSON. decode() parses
 * first, mapping a parse failure to JSONRPCReadError, then checks the object's shape, throwing
 * JSONRPCInvalidRequestError at the first member that breaks it. An answer carries either an error
 * or a result, never both; encode() hands it to encodeResponse.
 */
#include "server/json_rpc.hpp"

#include "server/request_context.hpp"
#include "server/wire_record_writer.hpp"

namespace welmora {

// Converts whichever alternative the id holds, an integer or a string, into its JSON form.
nlohmann::json JSONRPCID::toJSON() const {
    return std::visit([](const auto& payload) { return nlohmann::json(payload); }, value);
}

JSONRPCRequest JSONRPCRequest::decode(std::string_view body) {
    JSONValue root;
    try {
        root = JSONValue::parse(body);
    } catch (const JSONReadError& error) {
        throw JSONRPCReadError(error.what());
    }
    if (!root.object()) throw JSONRPCInvalidRequestError("a request must be one JSON object");

    JSONRPCRequest request;
    const JSONValue* jsonrpc = root.member("jsonrpc");
    if (!jsonrpc || !jsonrpc->string() || *jsonrpc->string() != "2.0") {
        throw JSONRPCInvalidRequestError("\"jsonrpc\" must be \"2.0\"");
    }
    request.jsonrpc = *jsonrpc->string();

    // An absent id and an explicit null both leave request.id unset.
    if (const JSONValue* id = root.member("id"); id && !id->isNull()) {
        // Only integer tokens within 64 bits read as numbers; a fraction or a larger integer
        // arrives here as a double and is refused, as is every other kind.
        if (const auto* number = std::get_if<std::int64_t>(&id->value)) {
            request.id = JSONRPCID(*number);
        } else if (const std::string* text = id->string()) {
            request.id = JSONRPCID(*text);
        } else {
            throw JSONRPCInvalidRequestError("\"id\" must be an integer, a string or null");
        }
    }

    const JSONValue* method = root.member("method");
    if (!method || !method->string()) throw JSONRPCInvalidRequestError("\"method\" must be a string");
    request.method = *method->string();

    // A null params is kept out just as a missing one is.
    if (const JSONValue* params = root.member("params"); params && !params->isNull()) request.params = *params;
    return request;
}

nlohmann::json JSONRPCResponse::toJSON() const {
    nlohmann::json json = nlohmann::json::object();
    json["jsonrpc"] = "2.0";
    // An answer without an id still writes the member, as null.
    json["id"] = id ? id->toJSON() : nlohmann::json(nullptr);
    if (error) {
        json["error"] = {{"code", error->code}, {"message", error->message}};
    } else {
        // A missing result is written as null, so "result" is always present when there is no
        // error.
        json["result"] = result ? result->toJSON() : nlohmann::json(nullptr);
    }
    return json;
}

std::string JSONRPCResponse::encode() const {
    try {
        return encodeResponse(*this);
    } catch (const JSONWriteError&) {
        return "{}";
    }
}

}  // namespace welmora
