#include "server/rest_router.hpp"

#include "kit/support/error.hpp"
#include "kit/support/text.hpp"
#include "server/folder_allowlist.hpp"
#include "server/mcp.hpp"
#include "server/wire_record_writer.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>

namespace welmora::WelmoraRouterBuilder {

namespace {

constexpr const char* jsonUTF8 = "application/json; charset=utf-8";

HTTPResponse health(const RouteRequest&) {
    HTTPResponse response;
    response.contentType = "text/plain; charset=utf-8";
    response.body = "ok";
    return response;
}

// Runs a read operation: its record is the answer, its failure the mapped error. A record that
// cannot be written is a failure without a message.
template <typename Operation>
HTTPResponse answerRead(Operation&& operation) {
    nlohmann::json record;
    try {
        record = operation();
    } catch (const HTTPError&) {
        throw;
    } catch (const JSONWriteError&) {
        throw HTTPError(500);
    } catch (const std::exception& error) {
        throw httpError(error);
    }
    return recordAnswer(record);
}

// A JSON answer whose body `fill` puts in place; what it throws becomes the API's error for it.
template <typename Fill>
HTTPResponse answerJSON(Fill&& fill) {
    HTTPResponse response;
    response.contentType = jsonUTF8;
    try {
        fill(response);
    } catch (const HTTPError&) {
        throw;
    } catch (const JSONWriteError&) {
        throw HTTPError(500);
    } catch (const std::exception& error) {
        throw httpError(error);
    }
    return response;
}

// A read operation whose record the direct writer sends: the same answer as answerRead, without
// a tree of JSON values in between.
template <typename Operation>
HTTPResponse answerRecord(Operation&& operation) {
    return answerJSON([&](HTTPResponse& response) { response.body = encodeRecord(operation()); });
}

bool confirmFlag(const std::optional<std::string>& value) {
    if (!value) return false;
    return text::asciiLower(*value) == "true";
}

// A PUT, PATCH or move body over the REST limit is refused before it is read (the routes name
// the limit for the transport's admission); this holds it for a handler called directly.
void limitBody(const RouteRequest& request) {
    if (request.http.body.size() > WelmoraRequestContext::requestBodyLimit) throw HTTPError(413);
}

// Runs a change: its record through ok() (or, when the operation writes it as JSON text itself,
// as that text), a note the user is editing as the 409 of conflict(), any other failure as the
// mapped error.
template <typename Operation>
HTTPResponse answerWrite(Operation&& operation) {
    try {
        if constexpr (std::is_same_v<std::invoke_result_t<Operation>, std::string>) {
            HTTPResponse response;
            response.contentType = "application/json";
            response.body = operation();
            return response;
        } else {
            return ok(operation());
        }
    } catch (const VaultServiceError& error) {
        if (error.kind() == VaultServiceError::Kind::userEditing && error.since()) return conflict(*error.since());
        throw httpError(error);
    } catch (const HTTPError&) {
        throw;
    } catch (const std::exception& error) {
        throw httpError(error);
    }
}

// A body that does not read as its record is a 400 with the reader's message.
template <typename Record>
Record decodeBody(const RouteRequest& request) {
    try {
        return Record::decode(request.http.body);
    } catch (const RequestDecodingError& error) {
        throw HTTPError(400, error.what());
    }
}

WriteMode writeMode(const std::optional<std::string>& mode) {
    if (!mode) return WriteMode::overwrite;
    return WriteMode::fromString(text::asciiLower(*mode)).value_or(WriteMode::overwrite);
}

bool recursiveFlag(const std::optional<std::string>& value) {
    if (!value) return true;
    return text::asciiLower(*value) != "false";
}

std::int64_t numberParameter(const RouteRequest& request, std::string_view name) {
    std::optional<std::string> value = request.query.value(name);
    return value ? wholeNumber(*value) : 0;
}

int statusOf(VaultServiceError::Kind kind) {
    using Kind = VaultServiceError::Kind;
    switch (kind) {
        case Kind::userEditing: return 409;
        case Kind::invalidPath: return 400;
        case Kind::notFound: return 404;
        case Kind::alreadyExists: return 409;
        case Kind::notMarkdown: return 400;
        case Kind::confirmationRequired: return 400;
        case Kind::targetNotFound: return 404;
        case Kind::unsupported: return 422;
    }
    return 500;
}

}  // namespace

void authorize(const WelmoraRequestContext& context, APIScope scope, std::optional<std::string_view> path) {
    if (!context.identity) throw HTTPError(401);
    const APIIdentity& identity = *context.identity;
    if (!identity.scopes.contains(scope)) throw HTTPError(403, "Key lacks '" + std::string(rawValue(scope)) + "' scope");
    if (!path || pathAllowed(identity, *path)) return;
    throw HTTPError(403, "Path outside key's folder allowlist");
}

HTTPError httpError(const std::exception& error) {
    if (const auto* http = dynamic_cast<const HTTPError*>(&error)) return *http;
    // A read that failed for want of descriptors or memory says nothing of the note: the
    // client is told to come again, never that the note is missing or its path invalid.
    if (const auto* io = dynamic_cast<const IOError*>(&error); io && io->isTemporary()) return HTTPError(503, VaultService::shortageMessage);
    if (const auto* failure = dynamic_cast<const VaultServiceError*>(&error)) {
        using Kind = VaultServiceError::Kind;
        if (failure->detail()) return HTTPError(statusOf(failure->kind()), *failure->detail());
        switch (failure->kind()) {
            case Kind::userEditing: return HTTPError(statusOf(failure->kind()), "File is being edited by the user");
            case Kind::invalidPath: return HTTPError(statusOf(failure->kind()), "Invalid path");
            case Kind::notFound: return HTTPError(statusOf(failure->kind()), "Note not found");
            case Kind::alreadyExists: return HTTPError(statusOf(failure->kind()), "Already exists");
            case Kind::notMarkdown: return HTTPError(statusOf(failure->kind()), "Not a Markdown file");
            case Kind::confirmationRequired: return HTTPError(statusOf(failure->kind()), "confirm=true is required to delete");
            case Kind::targetNotFound: return HTTPError(statusOf(failure->kind()), "Patch target not found");
            case Kind::unsupported: return HTTPError(statusOf(failure->kind()), "Unsupported patch target/operation");
        }
    }
    return HTTPError(500, error.what());
}

HTTPResponse recordAnswer(const nlohmann::json& record) {
    HTTPResponse response;
    response.contentType = jsonUTF8;
    response.body = WelmoraRequestContext::encode(record);
    return response;
}

HTTPResponse ok(const nlohmann::json& record) {
    HTTPResponse response;
    response.contentType = "application/json";
    response.body = WelmoraRequestContext::encode(record);
    return response;
}

HTTPResponse conflict(Date since) {
    HTTPResponse response;
    response.status = 409;
    response.contentType = "application/json";
    response.body = R"({"reason":"user_editing","since":")" + iso8601(since) + "\"}";
    return response;
}

HTTPResponse mcpResponse(const JSONRPCResponse& rpc) {
    HTTPResponse response;
    response.contentType = "application/json";
    response.body = rpc.encode();
    return response;
}

Router make() {
    Router router;
    router.add("GET", "health", health);
    router.add("HEAD", "health", health);
    return router;
}

Router make(std::shared_ptr<VaultService> service, Authenticator authenticator) {
    Router router = make();
    Router::Group v1 = router.group("api").group("v1");
    v1.use(AuthMiddleware(authenticator));
    // Every route here names the scope its key needs; the router checks it before the route runs.
    v1.guard([](const RouteRequest& request, const RouteAccess& access) {
        authorize(request.context, access.scope, access.pathFromCatchAll ? std::optional<std::string_view>(request.catchAllPath()) : std::nullopt);
    });

    v1.add("GET", "vault", {APIScope::read}, [service](const RouteRequest&) {
        return answerRecord([&] { return service->vaultInfo(); });
    });
    v1.add("GET", "notes", {APIScope::read}, [service](const RouteRequest& request) {
        std::optional<std::string> folder = request.query.value("folder");
        bool recursive = recursiveFlag(request.query.value("recursive"));
        std::int64_t offset = numberParameter(request, "offset");
        std::int64_t limit = numberParameter(request, "limit");
        return answerRecord([&] {
            return service->listNotes(folder ? std::optional<std::string_view>(*folder) : std::nullopt, recursive, offset, limit);
        });
    });
    v1.add("GET", "notes/**", {APIScope::read, true}, [service](const RouteRequest& request) {
        const std::string& path = request.catchAllPath();
        // The answer may be one kept by the service: it is sent as it is kept, not copied.
        return answerJSON([&](HTTPResponse& response) { response.sharedBody = service->readNoteAnswer(path); });
    });
    v1.add("GET", "backlinks/**", {APIScope::read, true}, [service](const RouteRequest& request) {
        std::string path = request.catchAllPath();
        return answerRead([&] { return nlohmann::json(service->backlinks(path)); });
    });
    v1.add("GET", "links/**", {APIScope::read, true}, [service](const RouteRequest& request) {
        std::string path = request.catchAllPath();
        return answerRead([&] { return nlohmann::json(service->outgoingLinks(path)); });
    });
    v1.add("GET", "search", {APIScope::read}, [service](const RouteRequest& request) {
        std::string query = request.query.value("q").value_or("");
        std::int64_t limit = numberParameter(request, "limit");
        return answerRead([&] { return nlohmann::json(service->search(query, limit)); });
    });
    v1.add("GET", "tags", {APIScope::read}, [service](const RouteRequest&) {
        return answerRead([&] { return nlohmann::json(service->listTags()); });
    });
    v1.add("GET", "tags/**", {APIScope::read}, [service](const RouteRequest& request) {
        std::string tag = request.catchAllPath();
        std::int64_t offset = numberParameter(request, "offset");
        std::int64_t limit = numberParameter(request, "limit");
        return answerRead([&] { return nlohmann::json(service->notesByTag(tag, offset, limit)); });
    });
    v1.add("GET", "lint", {APIScope::read}, [service](const RouteRequest&) {
        return answerRead([&] { return nlohmann::json(service->lint()); });
    });
    v1.add("GET", "suggest-links/**", {APIScope::read, true}, [service](const RouteRequest& request) {
        std::string path = request.catchAllPath();
        return answerRead([&] { return nlohmann::json(service->suggestLinks(path)); });
    });
    // The changes check the key and read their bodies on the serving thread, then wait for the
    // vault's write lock in their turn, off it (HTTPResponse::deferred): a queue of writers holds
    // no thread a read needs.
    v1.add("PUT", "notes/**", {APIScope::write, true, WelmoraRequestContext::requestBodyLimit}, [service](const RouteRequest& request) {
        std::string path = request.catchAllPath();
        limitBody(request);
        WriteNoteRequest body = decodeBody<WriteNoteRequest>(request);
        std::string label = request.context.identity->label;
        return HTTPResponse::inTurn([service, path = std::move(path), body = std::move(body), label = std::move(label)] {
            return answerWrite([&] { return service->writeNoteAnswer(path, body.content, writeMode(body.mode), label); });
        });
    });
    v1.add("DELETE", "notes/**", {APIScope::write, true}, [service](const RouteRequest& request) {
        std::string path = request.catchAllPath();
        bool confirm = confirmFlag(request.query.value("confirm"));
        bool hard = confirmFlag(request.query.value("hard"));
        std::string label = request.context.identity->label;
        return HTTPResponse::inTurn([service, path = std::move(path), confirm, hard, label = std::move(label)] {
            return answerWrite([&] { return nlohmann::json(service->deleteNote(path, confirm, hard, label)); });
        });
    });
    v1.add("PATCH", "notes/**", {APIScope::write, true, WelmoraRequestContext::requestBodyLimit}, [service](const RouteRequest& request) {
        std::string path = request.catchAllPath();
        limitBody(request);
        PatchRequest body = decodeBody<PatchRequest>(request);
        std::string label = request.context.identity->label;
        return HTTPResponse::inTurn([service, path = std::move(path), body = std::move(body), label = std::move(label)] {
            return answerWrite([&] { return service->patchSectionAnswer(path, body.targetType, body.target, body.op, body.content, label); });
        });
    });
    v1.add("POST", "move", {APIScope::write, false, WelmoraRequestContext::requestBodyLimit}, [service](const RouteRequest& request) {
        limitBody(request);
        MoveNoteRequest body = decodeBody<MoveNoteRequest>(request);
        authorize(request.context, APIScope::write, body.from);
        authorize(request.context, APIScope::write, body.to);
        return HTTPResponse::inTurn([service, body = std::move(body)] {
            return answerWrite([&] { return nlohmann::json(service->moveNote(body.from, body.to, body.updateLinks.value_or(true))); });
        });
    });
    v1.add("GET", "agent-edits", {APIScope::read}, [service](const RouteRequest&) {
        return answerRead([&] { return nlohmann::json(PageDTO<AgentEdit>::all(service->recentAgentEdits(100))); });
    });
    v1.add("POST", "agent-edits/:id/revert", {APIScope::write}, [service](const RouteRequest& request) {
        std::optional<std::string> text = request.parameter("id");
        std::optional<UUID> id = text ? UUID::parse(*text) : std::nullopt;
        if (!id) throw HTTPError(400, "Invalid edit id");
        return HTTPResponse::inTurn([service, id = *id] { return answerRead([&] { return nlohmann::json(service->revertAgentEdit(id)); }); });
    });
    v1.add("POST", "agent-edits/:id/review", {APIScope::write}, [service](const RouteRequest& request) {
        std::optional<std::string> text = request.parameter("id");
        std::optional<UUID> id = text ? UUID::parse(*text) : std::nullopt;
        if (!id) throw HTTPError(400, "Invalid edit id");
        return HTTPResponse::inTurn([service, id = *id] {
            service->markAgentEditReviewed(id);
            return HTTPResponse{};
        });
    });

    // The MCP endpoint: one JSON-RPC request per body, up to the transport's 4 MiB. Pages in a
    // browser are kept off it by their Origin before the key is even looked at.
    Router::Group mcp = router.group("mcp");
    mcp.use(MCP::checkOrigin);
    mcp.use(AuthMiddleware(authenticator));
    mcp.add("POST", "", [service](const RouteRequest& request) {
        std::optional<JSONRPCRequest> rpc;
        try {
            rpc = JSONRPCRequest::decode(request.http.body);
        } catch (const JSONRPCReadError&) {
            return mcpResponse({std::nullopt, std::nullopt, JSONRPCError::parseError()});
        } catch (const JSONRPCInvalidRequestError&) {
            // JSON, but no request: nothing of it is used, not even an id that could be read.
            return mcpResponse({std::nullopt, std::nullopt, JSONRPCError::invalidRequest()});
        }
        if (!request.context.identity) throw HTTPError(401);
        const auto answer = [service](const JSONRPCRequest& rpc, const APIIdentity& identity) {
            std::optional<HTTPResponse> response = MCP::answer(rpc, *service, identity);
            if (!response) return HTTPResponse{202, std::nullopt, "", {}};  // a notification
            return std::move(*response);
        };
        // A tool that changes the vault waits for its write lock in its turn, as the REST
        // changes do.
        if (MCP::changesVault(*rpc)) {
            return HTTPResponse::inTurn([answer, rpc = std::move(*rpc), identity = *request.context.identity] { return answer(rpc, identity); });
        }
        return answer(*rpc, *request.context.identity);
    }, WelmoraHTTPServer::maxBodyBytes);
    return router;
}

HTTPServerOptions serverOptions(const Router& router) {
    HTTPServerOptions options;
    // HEAD reaches the router, which answers it where it has a HEAD route (the health check);
    // elsewhere it is refused as before, 404 with an empty body.
    options.heads = HeadRequests::answered;
    options.admit = [router](const HTTPRequest& head, std::size_t& bodyLimit) { return router.admit(head, bodyLimit); };
    return options;
}

HTTPHandler handler(const Router& router) {
    return [router](const HTTPRequest& request) {
        HTTPResponse response = router.dispatch(request);
        if (request.method == "HEAD" && response.status == 405) return HTTPResponse{404, std::nullopt, "", {}};
        return response;
    };
}

}  // namespace welmora::WelmoraRouterBuilder
