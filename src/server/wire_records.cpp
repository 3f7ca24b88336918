/*
 * Turns the vault service's records into nlohmann JSON objects and reads the three request bodies
 * back into their records. Each to_json inserts members in whatever order; since nlohmann's
 * default object keeps keys sorted, dump writes them sorted regardless. Decoding goes through
 * BodyReader, which parses once, requires an object, then reads members in the record's declared
 * order. Every decoding fault, from the parser or a member, is thrown as RequestDecodingError,
 * whose text is the client's message.
 */
#include "server/wire_records.hpp"

namespace welmora {

using nlohmann::json;

void to_json(json& out, const VaultInfoDTO& record) {
    out = json::object();
    out["root"] = record.root;
    out["noteCount"] = record.noteCount;
    out["indexedAt"] = iso8601(record.indexedAt);
}

// size is always present; an empty modified or created is left out rather than written as null.
void to_json(json& out, const StatDTO& record) {
    out = json::object();
    out["size"] = record.size;
    if (record.modified) out["modified"] = iso8601(*record.modified);
    if (record.created) out["created"] = iso8601(*record.created);
}

void to_json(json& out, const LinkDTO& record) {
    out = json::object();
    out["target"] = record.target;
    out["displayText"] = record.displayText;
    out["kind"] = record.kind;
    if (record.heading) out["heading"] = *record.heading;
    if (record.resolvedPath) out["resolvedPath"] = *record.resolvedPath;
}

// tags is always written, so a note with no tags gets an empty array, while title, modified and
// size appear only when set.
void to_json(json& out, const NoteSummaryDTO& record) {
    out = json::object();
    out["path"] = record.path;
    out["name"] = record.name;
    if (record.title) out["title"] = *record.title;
    out["tags"] = record.tags;
    if (record.modified) out["modified"] = iso8601(*record.modified);
    if (record.size) out["size"] = *record.size;
}

void to_json(json& out, const NoteDTO& record) {
    // Built aside and moved in at the end: the frontmatter can fail to write, and `out` may be a
    // JSON value still under construction, which would not free members already added.
    json note = json::object();
    note["path"] = record.path;
    note["name"] = record.name;
    if (record.title) note["title"] = *record.title;
    note["tags"] = record.tags;
    // toJSON may throw JSONWriteError here, before out has been touched.
    if (record.frontmatter) note["frontmatter"] = record.frontmatter->toJSON();
    note["content"] = record.content;
    // Each link goes through to_json(LinkDTO) and stat through to_json(StatDTO), found by
    // nlohmann's conversion lookup.
    note["outgoingLinks"] = record.outgoingLinks;
    note["stat"] = record.stat;
    out = std::move(note);
}

void to_json(json& out, const BacklinkDTO& record) {
    out = json::object();
    out["sourcePath"] = record.sourcePath;
    out["sourceName"] = record.sourceName;
    out["displayText"] = record.displayText;
}

void to_json(json& out, const SearchResultDTO& record) {
    out = json::object();
    out["path"] = record.path;
    out["title"] = record.title;
    out["snippet"] = record.snippet;
}

void to_json(json& out, const TagDTO& record) {
    out = json::object();
    out["tag"] = record.tag;
    out["count"] = record.count;
}

// trashedTo is omitted when empty, so a missing key means no trash location was given.
void to_json(json& out, const DeleteResultDTO& record) {
    out = json::object();
    out["path"] = record.path;
    if (record.trashedTo) out["trashedTo"] = *record.trashedTo;
}

// changedPaths is deliberately not written; only the four members below reach the JSON form.
void to_json(json& out, const MoveResultDTO& record) {
    out = json::object();
    out["from"] = record.from;
    out["to"] = record.to;
    out["updatedLinks"] = record.updatedLinks;
    // The notes still linking to the old path, so an agent can mend them as the window's user can.
    out["linksNotUpdated"] = record.linksNotUpdated;
}

void to_json(json& out, const RevertResultDTO& record) {
    out = json::object();
    out["path"] = record.path;
    out["restored"] = record.restored;
}

namespace {

// Wraps a key in backquotes for messages: quoted("mode") gives `mode`.
std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

[[noreturn]] void typeMismatch(std::string_view key, std::string_view type) {
    throw RequestDecodingError("Type mismatch for " + quoted(key) + " key, expected " + quoted(type) + " type.");
}

// A request body as one JSON object, its members looked up by exact key. Members are read in the
// order the record declares them, so the first fault met is the one reported.
class BodyReader {
public:
    explicit BodyReader(std::string_view body) {
        try {
            document_ = JSONValue::parse(body);  // bounded nesting: a deep body is refused, not recursed into
        } catch (const JSONReadError& error) {
            // The parser's own text is appended after the fixed prefix.
            throw RequestDecodingError(std::string("The given data was not valid input: ") + error.what());
        }
        // The whole body must be an object; an empty key gives "Type mismatch for `` key, expected
        // `Dictionary<String, Any>` type."
        if (!document_.object()) typeMismatch("", "Dictionary<String, Any>");
    }

    // Three faults are told apart: an absent key, a null value and a value of another type. The
    // string is returned as a copy.
    std::string requiredString(std::string_view key) const {
        const JSONValue* member = document_.member(key);
        if (!member) throw RequestDecodingError("Coding key " + quoted(key) + " not found.");
        if (member->isNull()) throw RequestDecodingError("Value not found for " + quoted(key) + " key.");
        if (!member->string()) typeMismatch(key, "String");
        return *member->string();
    }

    // Absent and null both count as no value; only a present non-string is refused.
    std::optional<std::string> optionalString(std::string_view key) const {
        const JSONValue* member = document_.member(key);
        if (!member || member->isNull()) return std::nullopt;
        if (!member->string()) typeMismatch(key, "String");
        return *member->string();
    }

    // Same rule as optionalString, for a boolean.
    std::optional<bool> optionalBool(std::string_view key) const {
        const JSONValue* member = document_.member(key);
        if (!member || member->isNull()) return std::nullopt;
        if (!member->boolean()) typeMismatch(key, "Bool");
        return *member->boolean();
    }

private:
    JSONValue document_;
};

}  // namespace

WriteNoteRequest WriteNoteRequest::decode(std::string_view body) {
    // Constructing the reader first means a malformed or non-object body fails before any key is
    // read.
    const BodyReader reader(body);
    WriteNoteRequest request;
    // content is read before mode, so a body missing content and with a numeric mode reports the
    // missing content.
    request.content = reader.requiredString("content");
    request.mode = reader.optionalString("mode");
    return request;
}

MoveNoteRequest MoveNoteRequest::decode(std::string_view body) {
    const BodyReader reader(body);
    MoveNoteRequest request;
    request.from = reader.requiredString("from");
    request.to = reader.requiredString("to");
    request.updateLinks = reader.optionalBool("updateLinks");
    return request;
}

PatchRequest PatchRequest::decode(std::string_view body) {
    const BodyReader reader(body);
    PatchRequest request;
    // The four members are checked in this order; the first missing or mistyped one stops
    // decoding.
    request.targetType = reader.requiredString("targetType");
    request.target = reader.requiredString("target");
    request.op = reader.requiredString("op");
    request.content = reader.requiredString("content");
    return request;
}

}  // namespace welmora
