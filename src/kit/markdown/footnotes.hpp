#pragma once
// The note dialect's footnotes: "[^id]: text" definitions are cut out of the body before
// parsing, numbered, and listed after the body; references "[^id]" are found by InlineTokens and
// written by HTMLRenderer. A definition goes on, as a list item does, over the lines indented
// four columns past its own (blank lines between them included) and over lazy lines that
// continue its paragraph.
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace welmora::FootnoteProcessor {

struct Definition {
    std::string id;       // as written between "[^" and "]", case kept, no spaces
    std::string content;  // the text after the colon, trimmed of spaces and tabs, then the lines
                          // that continue it (indentation removed), joined with line feeds; may be empty
    friend bool operator==(const Definition&, const Definition&) = default;
};

using Numbering = std::unordered_map<std::string, int>;

struct Extraction {
    std::string body;                     // the text without its definition lines
    std::vector<Definition> definitions;  // in order of appearance
    // Where the lines taken out stood in the text given, each run of them as [begin, end), in
    // order (a line's break goes with it).
    std::vector<std::pair<std::size_t, std::size_t>> removed;
};

// Removes definitions that are not code (fenced, or indented beyond a list item's content), with
// the lines that continue them; every other line stays as it was. The body is taken over and the
// kept lines closed up in it.
Extraction extract(std::string body);

// A footnote's number is the position of its first definition (1-based).
Numbering numbering(const std::vector<Definition>& definitions);

// The footnote section listing the referenced definitions in definition order (each id once, with
// its first definition), or "". A definition of one paragraph is written inline in its item; one
// of several blocks keeps its blocks, the back link inside the last paragraph. The tags of the
// chips written are added to `tags` when given.
std::string renderSection(const std::vector<Definition>& definitions, const Numbering& numbering,
                          const std::set<std::string>& referenced, std::vector<std::string>* tags = nullptr);
// The tags of the chips that section holds, in order, without writing it.
std::vector<std::string> sectionTags(const std::vector<Definition>& definitions, const std::set<std::string>& referenced);

}  // namespace welmora::FootnoteProcessor
