#pragma once
// The hot records of the local API (a note, the vault, a page of note summaries) written as
// JSON straight into one string, with no tree of JSON values in between. The text is the same,
// byte for byte, as the record written through its JSON tree and WelmoraRequestContext::encode:
// keys in sorted order, no spaces, "/" as itself, control characters escaped, bad UTF-8
// replaced. A non-finite number anywhere throws JSONWriteError, as the tree writer does.
#include "server/json_value.hpp"
#include "server/wire_records.hpp"

#include <string>

namespace welmora {

std::string encodeRecord(const NoteDTO& record);
// The same answer; the note's text is freed as soon as it is written, so that a big note is not
// held twice over (as text and in the answer) while the rest is written.
std::string encodeRecord(NoteDTO&& record);
std::string encodeRecord(const VaultInfoDTO& record);
std::string encodeRecord(const PageDTO<NoteSummaryDTO>& page);

}  // namespace welmora
