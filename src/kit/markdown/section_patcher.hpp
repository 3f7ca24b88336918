#pragma once
// Targeted edits of a note's text without a Markdown parser: under a heading, at a block id,
// or on one top-level frontmatter key. Each operation returns the new text and leaves its input
// untouched, or throws PatchError.
#include "kit/support/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace welmora::SectionPatcher {

enum class Op { append, prepend, replace };

// "append", "prepend", "replace".
std::string_view rawValue(Op op);
// Exact, case-sensitive; nothing for any other text.
std::optional<Op> opFromRawValue(std::string_view raw);

class PatchError : public Error {
public:
    enum class Kind {
        targetNotFound,  // no heading or block matched
        unsupported,     // the operation is not offered for that target
    };
    explicit PatchError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Edits the section under the first heading (outside fenced code) whose title matches `heading`
// trimmed and without regard to case. The section runs to the next heading of the same or a
// higher level. Throws PatchError(targetNotFound).
std::string patchHeading(std::string_view body, std::string_view heading, Op op, std::string_view content);

// Edits the first line carrying the block marker "^" + blockId (alone, or after a space at the
// line's end). Throws PatchError(targetNotFound).
std::string patchBlock(std::string_view body, std::string_view blockId, Op op, std::string_view content);

// Sets one top-level key of a frontmatter's YAML text (without its "---" lines; nothing when the
// note has none). Only `replace` is offered (else PatchError(unsupported)). The key's whole entry
// is replaced, a value continued on further lines included, or a new last line is added. The
// value is YAML text and is written as given ("[a, b]" sets a list) when "key: value" on its own
// loads as a map of that one key and the whole block still loads; otherwise it is written as a
// double-quoted, escaped text, so no value can add or break keys. A key that YAML would not read
// back as that same string is quoted the same way.
std::string patchFrontmatter(std::optional<std::string_view> yaml, std::string_view key, Op op,
                             std::string_view value);

// As patchFrontmatter, but the value is always written as a double-quoted text, so it reads back
// as exactly `value` (line breaks included) whatever it holds.
std::string patchFrontmatterText(std::optional<std::string_view> yaml, std::string_view key, Op op,
                                 std::string_view value);

}  // namespace welmora::SectionPatcher
