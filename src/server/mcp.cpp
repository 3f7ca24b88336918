/*
 * Implements the MCP side of the endpoint: a fixed table of vault tools, dispatch of JSON-RPC
 * methods to them, and the Origin check for requests. answer() is the per-request entry point. It
 * first tries a tool's shared-text call, splicing ready JSON text into a hand-written response.
 * Otherwise it falls back to handle(), which routes initialize, ping, tools/list and tools/call.
 * callTool finds a tool by name in the global tools table, checks the caller's scopes and runs it,
 * turning every exception into a tool error result rather than a JSON-RPC error. The argument
 * helpers read loosely: a wrong kind reads as absent, zero or the given default.
 */
#include "server/mcp.hpp"

#include "kit/support/text.hpp"
#include "kit/support/url.hpp"

#include "server/folder_allowlist.hpp"
#include "server/router.hpp"

#include <charconv>
#include <cstdint>

namespace welmora::MCP {

namespace {

// Sent back by initialize only when the client gives no protocolVersion string.
constexpr const char* defaultProtocolVersion = "2025-06-18";

// The arguments' members, when they are an object with at least one; every argument of any other
// arguments value counts as missing.
const JSONValue::Object* members(const JSONValue& arguments) {
    // An empty object is treated like a missing one, so argument() finds nothing in either case.
    const JSONValue::Object* object = arguments.object();
    return object && !object->empty() ? object : nullptr;
}

const JSONValue* argument(const JSONValue& arguments, std::string_view key) {
    const JSONValue::Object* object = members(arguments);
    if (!object) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

// A present value that is not a string, such as 42, reads as absent.
std::optional<std::string> optionalText(const JSONValue& arguments, std::string_view key) {
    const JSONValue* value = argument(arguments, key);
    if (!value || !value->string()) return std::nullopt;
    return *value->string();
}

// A wrong kind or an out-of-range number reads as 0.
std::int64_t integer(const JSONValue& arguments, std::string_view key) {
    const JSONValue* value = argument(arguments, key);
    // intValue accepts integers, finite doubles (truncated) and digit strings. So 2.7 reads 2 and
    // "15" reads 15, while false or "abc" read 0.
    return value ? value->intValue().value_or(0) : 0;
}

// A JSON boolean only: the strings "true" and "false" and the numbers 0 and 1 give the default.
bool flag(const JSONValue& arguments, std::string_view key, bool fallback) {
    const JSONValue* value = argument(arguments, key);
    return value && value->boolean() ? *value->boolean() : fallback;
}

// Refuses a path the key's folder allowlist does not admit, as the REST routes do.
void requireAllowed(const APIIdentity& identity, std::string_view path) {
    // The MCPToolError reaches callTool, which answers with this message as a tool result with
    // isError set.
    if (!pathAllowed(identity, path)) throw MCPToolError("Path outside key's folder allowlist");
}

// The tools that take one note path and only read.
template <typename Operation>
MCPTool::Call readOfPath(Operation operation) {
    // The path is checked before the operation runs, so a refused path reaches no service call;
    // the result is then written by encodeJSON.
    return [operation](const JSONValue& arguments, VaultService& service, const APIIdentity& identity) {
        std::string path = requireString(arguments, "path");
        requireAllowed(identity, path);
        return encodeJSON(operation(service, path));
    };
}

constexpr const char* pathSchema = R"j({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})j";
constexpr const char* noPropertiesSchema = R"j({"type":"object","properties":{}})j";

// Built once into the global tools. tools/list reports them in this order, and callTool searches
// them in it. Each entry gives a name, a description, the required scope, the input schema as JSON
// text and the call. Only toolList parses the schema text.
std::vector<MCPTool> makeTools() {
    using A = const JSONValue&;
    using S = VaultService&;
    using I = const APIIdentity&;
    std::vector<MCPTool> table;

    table.push_back({"get_vault_info", "Root path, note count, and index time of the vault.", APIScope::read, noPropertiesSchema,
                     [](A, S service, I) { return encodeJSON(service.vaultInfo()); }});

    table.push_back({"list_notes", "List notes, optionally under a folder. Paginated.", APIScope::read,
                     R"j({"type":"object","properties":{)j"
                     R"j("path":{"type":"string","description":"folder to list (vault-relative)"},)j"
                     R"j("recursive":{"type":"boolean","default":true},)j"
                     R"j("offset":{"type":"integer"},"limit":{"type":"integer"}}})j",
                     [](A arguments, S service, I) {
                         // Listing a folder is not limited by the allowlist, as on the REST side.
                         std::optional<std::string> folder = optionalText(arguments, "path");
                         // A missing or non-string path lists without a folder. offset and limit
                         // read 0 when missing, and listNotes decides what 0 means.
                         bool recursive = flag(arguments, "recursive", true);
                         std::int64_t offset = integer(arguments, "offset");
                         std::int64_t limit = integer(arguments, "limit");
                         return encodeJSON(service.listNotes(folder ? std::optional<std::string_view>(*folder) : std::nullopt, recursive,
                                                             offset, limit));
                     }});

    table.push_back({"read_note", "Read a note: content, frontmatter, tags, outgoing links, stat.", APIScope::read, pathSchema,
                     [](A arguments, S service, I identity) -> std::string {
                         std::string path = requireString(arguments, "path");
                         requireAllowed(identity, path);
                         // The REST answer's bytes: the record written as it is made, its links
                         // from the parts kept for the note.
                         try {
                             // A JSONWriteError while writing the record answers with an empty
                             // object instead of a tool error.
                             return service.readNoteAnswerText(path);
                         } catch (const JSONWriteError&) {
                             return "{}";
                         }
                     },
                     [](A arguments, S service, I identity) {
                         // This second callable returns the record already written as JSON string
                         // text, which is the form answer() places between its prefix and suffix.
                         // It repeats the same required-path and allowlist checks.
                         std::string path = requireString(arguments, "path");
                         requireAllowed(identity, path);
                         return service.readNoteAnswerQuoted(path);
                     }});

    table.push_back({"list_backlinks", "Notes that link to the given note.", APIScope::read, pathSchema,
                     readOfPath([](S service, const std::string& path) { return service.backlinks(path); })});

    table.push_back({"list_outgoing_links", "Wikilinks out of the given note (resolved/unresolved).", APIScope::read, pathSchema,
                     readOfPath([](S service, const std::string& path) { return service.outgoingLinks(path); })});

    table.push_back({"search", "Full-text search over note titles and bodies.", APIScope::read,
                     R"j({"type":"object","properties":{"query":{"type":"string"},"limit":{"type":"integer"}},"required":["query"]})j",
                     [](A arguments, S service, I) {
                         // A missing query searches for the empty text rather than failing.
                         std::string query = optionalText(arguments, "query").value_or("");
                         // A limit that is missing or of the wrong kind reaches search as 0.
                         return encodeJSON(service.search(query, integer(arguments, "limit")));
                     }});

    table.push_back({"list_tags", "All tags in the vault (frontmatter + inline) with note counts.", APIScope::read, noPropertiesSchema,
                     [](A, S service, I) { return encodeJSON(service.listTags()); }});

    table.push_back({"notes_by_tag", R"j(Notes carrying a tag, or any nested descendant (e.g. "project" includes "project/web"). Paginated.)j",
                     APIScope::read,
                     R"j({"type":"object","properties":{"tag":{"type":"string"},"offset":{"type":"integer"},"limit":{"type":"integer"}},)j"
                     R"j("required":["tag"]})j",
                     [](A arguments, S service, I) {
                         // The tag must be a non-empty string. No allowlist check applies, since
                         // no single note path is named.
                         std::string tag = requireString(arguments, "tag");
                         return encodeJSON(service.notesByTag(tag, integer(arguments, "offset"), integer(arguments, "limit")));
                     }});

    table.push_back({"lint", "Vault hygiene check (advisory): broken links, orphan notes, and tag issues (typos, single-use, untagged).",
                     APIScope::read, noPropertiesSchema, [](A, S service, I) { return encodeJSON(service.lint()); }});

    table.push_back({"suggest_links",
                     "Unlinked mentions in a note \xE2\x80\x94 other notes' names that appear as plain text but aren't [[linked]] yet. "
                     "Candidates to confirm + link.",
                     APIScope::read, pathSchema,
                     readOfPath([](S service, const std::string& path) { return service.suggestLinks(path); })});

    table.push_back({"write_note", "Create or modify a note. mode: create|overwrite|append|prepend.", APIScope::write,
                     R"j({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"},)j"
                     R"j("mode":{"type":"string","enum":["create","overwrite","append","prepend"],"default":"overwrite"}},)j"
                     R"j("required":["path","content"]})j",
                     [](A arguments, S service, I identity) -> std::string {
                         // Any mode but the four names, in any letter case, overwrites.
                         std::optional<std::string> modeText = optionalText(arguments, "mode");
                         // For example, "Append" is lowered to "append" and used. "merge", or a
                         // mode that is not a string, falls back to overwrite instead of failing.
                         WriteMode mode = WriteMode::fromString(text::asciiLower(modeText.value_or("overwrite"))).value_or(WriteMode::overwrite);
                         std::string path = requireString(arguments, "path");
                         // The schema requires content, but a missing or non-string value writes
                         // empty text.
                         std::string content = optionalText(arguments, "content").value_or("");
                         // The allowlist check follows argument reading but precedes any write, so
                         // a missing path fails first with its own message.
                         requireAllowed(identity, path);
                         return service.writeNoteAnswer(path, content, mode);
                     }});

    table.push_back({"patch_section", "Patch part of a note. target_type: heading|block|frontmatter; op: append|prepend|replace.",
                     APIScope::write,
                     R"j({"type":"object","properties":{"path":{"type":"string"},)j"
                     R"j("target_type":{"type":"string","enum":["heading","block","frontmatter"]},)j"
                     R"j("target":{"type":"string"},"op":{"type":"string","enum":["append","prepend","replace"]},)j"
                     R"j("content":{"type":"string"}},"required":["path","target_type","target","op","content"]})j",
                     [](A arguments, S service, I identity) {
                         std::string path = requireString(arguments, "path");
                         std::string targetType = requireString(arguments, "target_type");
                         std::string target = requireString(arguments, "target");
                         std::string op = requireString(arguments, "op");
                         // Unlike the four required strings, content may be missing or empty.
                         // target_type and op are passed on as text for patchSectionAnswer to
                         // judge.
                         std::string content = optionalText(arguments, "content").value_or("");
                         requireAllowed(identity, path);
                         return service.patchSectionAnswer(path, targetType, target, op, content);
                     }});

    table.push_back({"delete_note", "Delete a note (soft-delete to .trash unless hard=true). Requires confirm=true.", APIScope::write,
                     R"j({"type":"object","properties":{"path":{"type":"string"},"confirm":{"type":"boolean"},"hard":{"type":"boolean"}},)j"
                     R"j("required":["path","confirm"]})j",
                     [](A arguments, S service, I identity) {
                         std::string path = requireString(arguments, "path");
                         // confirm defaults to false, so leaving it out or sending the string
                         // "true" reaches deleteNote unconfirmed.
                         bool confirm = flag(arguments, "confirm", false);
                         bool hard = flag(arguments, "hard", false);
                         requireAllowed(identity, path);
                         return encodeJSON(service.deleteNote(path, confirm, hard));
                     }});

    table.push_back({"move_note", "Rename/move a note and update inbound wikilinks.", APIScope::write,
                     R"j({"type":"object","properties":{"from":{"type":"string"},"to":{"type":"string"},)j"
                     R"j("update_links":{"type":"boolean","default":true}},"required":["from","to"]})j",
                     [](A arguments, S service, I identity) {
                         std::string from = requireString(arguments, "from");
                         std::string to = requireString(arguments, "to");
                         bool updateLinks = flag(arguments, "update_links", true);
                         // Both ends are checked, so a note cannot be moved into or out of a
                         // folder the key may not touch.
                         requireAllowed(identity, from);
                         requireAllowed(identity, to);
                         return encodeJSON(service.moveNote(from, to, updateLinks));
                     }});
    return table;
}

JSONValue initializeResult(const std::optional<JSONValue>& params) {
    std::string version = defaultProtocolVersion;
    // Only a non-empty object params with a string protocolVersion changes the version. It is
    // echoed back exactly as given, with no comparison against other versions.
    if (params && params->object() && !params->object()->empty()) {
        if (const JSONValue* requested = params->member("protocolVersion"); requested && requested->string()) version = *requested->string();
    }
    return JSONValue::Object{
        {"protocolVersion", version},
        {"capabilities", JSONValue::Object{{"tools", JSONValue::Object{}}}},
        {"serverInfo", JSONValue::Object{{"name", "Welmora"}, {"version", "0.1.0"}}},
    };
}

JSONValue toolList() {
    JSONValue::Array list;
    for (const MCPTool& tool : tools) {
        JSONValue schema;
        try {
            // Each schema text is parsed again on every tools/list; a text that does not parse is
            // listed as a bare object schema so the list still succeeds.
            schema = JSONValue::parse(tool.schema);
        } catch (const JSONReadError&) {
            schema = JSONValue::Object{{"type", "object"}};
        }
        list.push_back(JSONValue::Object{{"name", tool.name}, {"description", tool.description}, {"inputSchema", std::move(schema)}});
    }
    return JSONValue::Object{{"tools", std::move(list)}};
}

JSONValue callTool(const JSONValue& params, VaultService& service, const APIIdentity& identity) {
    // Precondition: params is a non-empty object whose name member is a string, as handle() checks
    // before calling.
    const std::string& name = *params.member("name")->string();
    const MCPTool* tool = nullptr;
    for (const MCPTool& entry : tools) {
        if (entry.name == name) {
            tool = &entry;
            break;
        }
    }
    // An unknown name, a missing scope and every failure inside the tool all come back as a result
    // with isError true, so the JSON-RPC response itself succeeds.
    if (!tool) return toolError("Unknown tool: " + name);
    // Neither scope implies the other.
    if (!identity.scopes.contains(tool->scope)) {
        return toolError("Permission denied: '" + name + "' requires '" + std::string(rawValue(tool->scope)) + "' scope");
    }
    const JSONValue* given = params.member("arguments");
    // Missing arguments become an empty object. A given value that is not an object is passed on,
    // and members() then makes each of its arguments read as missing.
    const JSONValue arguments = given ? *given : JSONValue(JSONValue::Object{});
    try {
        return toolResult(tool->call(arguments, service, identity));
    } catch (const MCPToolError& error) {
        return toolError(error.what());
    } catch (const std::exception& error) {
        // describe() turns a temporary IO failure and the vault service's error kinds into short
        // messages; anything else uses what().
        return toolError(describe(error));
    } catch (...) {
        return toolError("Unknown error");
    }
}

// One to `maxDigits` ASCII digits whose value is at most `max`.
bool isNumberUpTo(std::string_view text, std::size_t maxDigits, unsigned max) {
    // For example, with maxDigits 3 and max 255, "255" passes while "256" and "0255" fail.
    // from_chars takes no sign for an unsigned type, so "+1" fails too.
    if (text.empty() || text.size() > maxDigits) return false;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value <= max;
}

bool isLoopbackIPv4(std::string_view host) {
    int parts = 0;
    while (true) {
        std::size_t dot = host.find('.');
        std::string_view part = host.substr(0, dot);
        if (!isNumberUpTo(part, 3, 255)) return false;
        if (parts == 0 && part != "127") return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// The tool a tools/call request names and may run, when its text can be shared.
const MCPTool* sharedTool(const JSONRPCRequest& request, const APIIdentity& identity) {
    // Applies the same checks handle() makes for tools/call, so any request accepted here would
    // also have reached callTool.
    if (!request.id || request.method != "tools/call" || !request.params) return nullptr;
    const JSONValue& params = *request.params;
    if (!params.object() || params.object()->empty()) return nullptr;
    const JSONValue* name = params.member("name");
    if (!name || !name->string()) return nullptr;
    for (const MCPTool& tool : tools) {
        // The first tool with the name decides. Without a sharedCall or the caller's scope,
        // nullptr sends the request down handle()'s path, which reports the permission error.
        if (tool.name == *name->string()) return tool.sharedCall && identity.scopes.contains(tool.scope) ? &tool : nullptr;
    }
    return nullptr;
}

}  // namespace

// Built during static initialization; the functions above read it only when called.
const std::vector<MCPTool> tools = makeTools();

std::optional<HTTPResponse> answer(const JSONRPCRequest& request, VaultService& service, const APIIdentity& identity) {
    // The shared path avoids building a JSONValue tree around a large text; it runs only for tools
    // that offer a sharedCall and that the caller may use.
    if (const MCPTool* tool = sharedTool(request, identity)) {
        const JSONValue* given = request.params->member("arguments");
        const JSONValue arguments = given ? *given : JSONValue(JSONValue::Object{});
        std::shared_ptr<const std::string> text;
        try {
            // The text is spliced into the body as it is, so it must already be one JSON value,
            // quoted and escaped.
            text = tool->sharedCall(arguments, service, identity);
        } catch (...) {
            // A failure is answered as handle() answers it, as a tool error.
        }
        // A throw or a null pointer falls through to handle(). That runs the tool's ordinary call
        // and answers any failure there as a tool error.
        if (text) {
            // handle()'s response written around the shared text: its members in the order the
            // encoder writes them (by name), the text between them.
            HTTPResponse response;
            response.contentType = "application/json";
            // With shared text T, the body reads
            // {"id":ID,"jsonrpc":"2.0","result":{"content":[{"text":T,"type":"text"}],"isError":false}},
            // the same members toolResult builds.
            response.body = R"({"id":)" + WelmoraRequestContext::encode(request.id->toJSON()) +
                            R"(,"jsonrpc":"2.0","result":{"content":[{"text":)";
            response.sharedBody = std::move(text);
            response.bodyAfterShared = R"(,"type":"text"}],"isError":false}})";
            return response;
        }
    }
    std::optional<JSONRPCResponse> rpc = handle(request, service, identity);
    // A notification gets no response from this function.
    if (!rpc) return std::nullopt;
    HTTPResponse response;
    response.contentType = "application/json";
    response.body = rpc->encode();
    return response;
}

// True only for a tools/call request with an id that names a write-scope tool; the caller's scopes
// are not consulted. A notification counts as no change, because handle() runs nothing for it.
bool changesVault(const JSONRPCRequest& request) {
    if (!request.id || request.method != "tools/call" || !request.params) return false;
    const JSONValue& params = *request.params;
    if (!params.object() || params.object()->empty()) return false;
    const JSONValue* name = params.member("name");
    if (!name || !name->string()) return false;
    for (const MCPTool& tool : tools) {
        if (tool.name == *name->string()) return tool.scope == APIScope::write;
    }
    return false;
}

std::optional<JSONRPCResponse> handle(const JSONRPCRequest& request, VaultService& service, const APIIdentity& identity) {
    // A notification is answered with nothing and runs nothing, whatever its method.
    if (!request.id) return std::nullopt;
    JSONRPCResponse response{request.id, std::nullopt, std::nullopt};
    const std::string& method = request.method;
    // Methods are matched exactly, letter case included; any method not listed here gets
    // methodNotFound.
    if (method == "initialize") {
        response.result = initializeResult(request.params);
    } else if (method == "ping") {
        response.result = JSONValue::Object{};
    } else if (method == "tools/list") {
        response.result = toolList();
    } else if (method == "tools/call") {
        const JSONValue* params = request.params ? &*request.params : nullptr;
        const JSONValue* name = params && params->object() && !params->object()->empty() ? params->member("name") : nullptr;
        // Missing, non-object or empty params, or a name that is not a string, give a JSON-RPC
        // invalidParams error. An unknown name instead becomes a tool error from callTool.
        if (!name || !name->string()) {
            response.error = JSONRPCError::invalidParams();
        } else {
            response.result = callTool(*params, service, identity);
        }
    } else {
        response.error = JSONRPCError::methodNotFound();
    }
    return response;
}

JSONValue toolResult(std::string text) {
    // Built by moves: an initializer list would copy the text (a whole note's record) once for
    // each level it is nested in.
    JSONValue::Object item;
    item.emplace("type", "text");
    item.emplace("text", std::move(text));
    JSONValue::Array content;
    content.emplace_back(std::move(item));
    JSONValue::Object result;
    result.emplace("content", std::move(content));
    result.emplace("isError", false);
    return result;
}

JSONValue toolError(std::string text) {
    JSONValue result = toolResult(std::move(text));
    // toolResult always builds an object, so this get cannot throw; operator[] replaces the
    // isError member already there.
    std::get<JSONValue::Object>(result.value)["isError"] = true;
    return result;
}

std::string describe(const std::exception& error) {
    // A temporary IO failure gets the service's shortage message, and this is checked before the
    // service's own errors.
    if (const auto* io = dynamic_cast<const IOError*>(&error); io && io->isTemporary()) return VaultService::shortageMessage;
    if (const auto* failure = dynamic_cast<const VaultServiceError*>(&error)) {
        using Kind = VaultServiceError::Kind;
        // A detail attached by the service takes precedence over the fixed message for its kind.
        if (failure->detail()) return *failure->detail();
        switch (failure->kind()) {
            case Kind::userEditing: return "File is being edited by the user; try again later";
            case Kind::invalidPath: return "Invalid path";
            case Kind::notFound: return "Note not found";
            case Kind::alreadyExists: return "Note already exists";
            case Kind::notMarkdown: return "Not a Markdown file";
            case Kind::confirmationRequired: return "confirm=true is required";
            case Kind::targetNotFound: return "Patch target not found";
            case Kind::unsupported: return "Unsupported operation";
        }
    }
    // Reached by any other exception, and by a VaultServiceError whose kind the switch does not
    // list.
    return error.what();
}

std::string requireString(const JSONValue& arguments, std::string_view key) {
    std::optional<std::string> text = optionalText(arguments, key);
    // An empty string counts as missing, so "path":"" fails the same way as an absent path.
    if (!text || text->empty()) throw MCPToolError("Missing required argument: " + std::string(key));
    return std::move(*text);
}

bool isLoopbackOrigin(std::string_view origin) {
    const std::string scheme = text::asciiLower(url::scheme(origin));
    if ((scheme != "http" && scheme != "https") || origin.substr(scheme.size() + 1, 2) != "//") return false;
    const std::string_view rest = origin.substr(scheme.size() + 3);
    // An Origin is a serialized origin, not a URL: scheme, host and an optional port, nothing
    // else. It is read by hand rather than with url::URL::host(), which skips user information
    // ("http://x@localhost"), a path and an unclosed IPv6 bracket; any of those here is refused.
    // The host ends at the port's colon; an IPv6 host is bracketed and holds colons itself.
    std::string_view host = rest;
    std::optional<std::string_view> port;
    // For "[::1]:8080", find("]:") gives 4, which moves to 5, so host is "[::1]" and port is
    // "8080". A bracketed host with no port keeps the whole rest as host.
    std::size_t colon = rest.starts_with('[') ? rest.find("]:") : rest.find(':');
    if (colon != std::string_view::npos) {
        if (rest.starts_with('[')) ++colon;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (port && !isNumberUpTo(*port, 5, 65535)) return false;
    // Anything after the host, such as a path, user information or a stray bracket, stays in host
    // and matches none of these. "localhost" is compared without letter case; the IPv6 form is
    // compared only as written.
    return text::asciiLower(host) == "localhost" || host == "[::1]" || isLoopbackIPv4(host);
}

std::optional<HTTPResponse> checkOrigin(const HTTPRequest& request, WelmoraRequestContext&) {
    for (const HTTPHeader& header : request.headers) {
        // Every Origin header must pass, whatever the letter case of its name. A request with none
        // passes, and nullopt lets handling continue.
        if (text::asciiLower(header.name) == "origin" && !isLoopbackOrigin(header.value)) throw HTTPError(403, "Origin not allowed");
    }
    return std::nullopt;
}

}  // namespace welmora::MCP
