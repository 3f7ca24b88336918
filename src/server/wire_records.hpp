#pragma once
// The fixed JSON shapes of the local API: the records the vault service returns (written only)
// and the three request bodies the router reads (read only). Optional fields that hold nothing
// are left out, never written as null.
#include "kit/support/error.hpp"
#include "server/json_value.hpp"
#include "server/request_context.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

struct VaultInfoDTO {
    std::string root;
    std::int64_t noteCount = 0;
    Date indexedAt;
};

struct StatDTO {
    std::int64_t size = 0;
    std::optional<Date> modified;
    std::optional<Date> created;
};

struct LinkDTO {
    std::string target;
    std::string displayText;
    std::string kind = "wikilink";
    std::optional<std::string> heading;
    std::optional<std::string> resolvedPath;
};

struct NoteSummaryDTO {
    std::string path;
    std::string name;
    std::optional<std::string> title;
    std::vector<std::string> tags;
    std::optional<Date> modified;
    std::optional<std::int64_t> size;
};

struct NoteDTO {
    std::string path;
    std::string name;
    std::optional<std::string> title;
    std::vector<std::string> tags;
    std::optional<JSONValue> frontmatter;
    std::string content;
    std::vector<LinkDTO> outgoingLinks;
    StatDTO stat;
};

struct BacklinkDTO {
    std::string sourcePath;
    std::string sourceName;
    std::string displayText;
};

struct SearchResultDTO {
    std::string path;
    std::string title;
    std::string snippet;
};

struct TagDTO {
    std::string tag;
    std::int64_t count = 0;
};

template <typename Item>
struct PageDTO {
    std::vector<Item> items;
    std::int64_t total = 0;
    std::int64_t offset = 0;
    std::int64_t limit = 0;

    // A list that is not paged: every item, total and limit equal to their number, offset 0.
    static PageDTO all(std::vector<Item> items) {
        auto n = static_cast<std::int64_t>(items.size());
        return PageDTO{std::move(items), n, 0, n};
    }
};

struct DeleteResultDTO {
    std::string path;
    std::optional<std::string> trashedTo;
};

struct MoveResultDTO {
    std::string from;
    std::string to;
    std::int64_t updatedLinks = 0;  // the links rewritten in notes that were written
    // The notes whose links to the moved note could not be rewritten (unreadable or unwritable),
    // vault-relative; the window's status line names them, the JSON form lists them.
    std::vector<std::string> linksNotUpdated{};
    // Every vault-relative path the move removed or wrote (the note's old and new paths and the
    // notes whose links were rewritten), for the window's indexes; not part of the JSON form.
    std::vector<std::string> changedPaths{};
};

struct RevertResultDTO {
    std::string path;
    bool restored = false;
};

// A request body that does not read as its record. what() is the message the client gets with
// status 400: "Coding key `content` not found.", "Type mismatch for `mode` key, expected `String`
// type.", "The given data was not valid input: ..." and so on.
class RequestDecodingError : public Error {
public:
    using Error::Error;
};

struct WriteNoteRequest {
    std::string content;
    std::optional<std::string> mode;
    static WriteNoteRequest decode(std::string_view body);
};

struct MoveNoteRequest {
    std::string from;
    std::string to;
    std::optional<bool> updateLinks;
    static MoveNoteRequest decode(std::string_view body);
};

struct PatchRequest {
    std::string targetType;
    std::string target;
    std::string op;
    std::string content;
    static PatchRequest decode(std::string_view body);
};

// Writing. Dates as iso8601; a JSONValue that cannot be written throws JSONWriteError.
void to_json(nlohmann::json& json, const VaultInfoDTO& record);
void to_json(nlohmann::json& json, const StatDTO& record);
void to_json(nlohmann::json& json, const LinkDTO& record);
void to_json(nlohmann::json& json, const NoteSummaryDTO& record);
void to_json(nlohmann::json& json, const NoteDTO& record);
void to_json(nlohmann::json& json, const BacklinkDTO& record);
void to_json(nlohmann::json& json, const SearchResultDTO& record);
void to_json(nlohmann::json& json, const TagDTO& record);
void to_json(nlohmann::json& json, const DeleteResultDTO& record);
void to_json(nlohmann::json& json, const MoveResultDTO& record);
void to_json(nlohmann::json& json, const RevertResultDTO& record);

template <typename Item>
void to_json(nlohmann::json& json, const PageDTO<Item>& page) {
    // Built aside so that an item that fails to write leaves nothing half-made in `json`.
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : page.items) items.push_back(item);
    json = {{"items", std::move(items)}, {"total", page.total}, {"offset", page.offset}, {"limit", page.limit}};
}

}  // namespace welmora
