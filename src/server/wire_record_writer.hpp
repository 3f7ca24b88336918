#pragma once
// The hot records of the local API (a note, the vault, a page of note summaries) written as
// JSON straight into one string, with no tree of JSON values in between. The text is the same,
// byte for byte, as the record written through its JSON tree and WelmoraRequestContext::encode:
// keys in sorted order, no spaces, "/" as itself, control characters escaped, bad UTF-8
// replaced. A non-finite number anywhere throws JSONWriteError, as the tree writer does.
#include "server/json_rpc.hpp"
#include "server/json_value.hpp"
#include "server/note_record_cache.hpp"
#include "server/wire_records.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

std::string encodeRecord(const NoteDTO& record);
// The same answer; the note's text is freed as soon as it is written, so that a big note is not
// held twice over (as text and in the answer) while the rest is written.
std::string encodeRecord(NoteDTO&& record);
// A note's outgoing links as the record cache keeps them, each resolved to the path of its note
// by that path's place in `paths` (`none` when it leads nowhere): four bytes a link where a
// LinkDTO would take a few hundred, for a big note's hundreds of thousands of links.
struct ResolvedLinks {
    static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    std::shared_ptr<const NoteFileParts> parts;  // the links are parts->links
    std::vector<std::uint32_t> resolved;         // one per link
    std::vector<std::string> paths;
};
// The answer encodeRecord(record) gives for `record` with `links` as its outgoing links, written
// from them as it goes; the note's text is freed once it is written.
std::string encodeRecord(NoteDTO&& record, const ResolvedLinks& links);
std::string encodeRecord(const VaultInfoDTO& record);
// `text` as one JSON string, quotes included, as the tree writer writes it
// (WelmoraRequestContext::encode of it), in a string of exactly its size.
std::string encodeString(std::string_view text);
// A JSON-RPC response, as JSONRPCResponse::toJSON() written by the tree writer would be; a big
// result (a note read through MCP) is written from where it is, without a tree of it.
std::string encodeResponse(const JSONRPCResponse& response);
std::string encodeRecord(const PageDTO<NoteSummaryDTO>& page);

}  // namespace welmora
