#include "kit/markdown/tag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tag = welmora::Tag;

TEST(Tag, NormalizeTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" #Project/Alpha/ ", "project/alpha"},
        {"##x", "#x"},
        {"#", ""},
        {"/", ""},
        {"", ""},
        {"my tag", "my tag"},
        {"\t#Tag\u00a0", "tag"},
        {"# / a / b / ", "a / b"},
        {"/#a", "#a"},  // only a leading "#" is dropped, before the slashes are trimmed
        {"GR\u00d6SSE", "gr\u00f6sse"},
        {"\u0130", "i\u0307"},
        {"2024", "2024"},
        // All white space but line breaks is trimmed, also between the "#" or the slashes and the
        // tag: no-break, ideographic, em, narrow and Ogham spaces, tabs. Line breaks stay.
        {"\u00a0\u3000#Tag\u2003\u202f\u1680\t", "tag"},
        {"#\u00a0Tag", "tag"},
        {"\u205f#a\u00a0/\u00a0", "a"},
        {"/\t\u3000a b/\u2009/", "a b"},
        {"\ntag", "\ntag"},
        {"tag\u2028", "tag\u2028"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(Tag::normalize(input), expected) << input;
}

TEST(Tag, InlineTagsTable) {
    using List = std::vector<std::string>;
    const std::vector<std::pair<std::string, List>> cases = {
        {"#tag at start", {"tag"}},
        {"some #Tag and #other/Nested here", {"tag", "other/nested"}},
        {"#a #A #a", {"a", "a", "a"}},
        {"x#y (#tag) see:#tag #1st", {}},
        {"#tag. #tag, #tag: (#no) #tag)", {"tag", "tag", "tag", "tag"}},
        {"#a#b", {"a"}},
        {"#2024 #_x #-x", {}},
        {"# Heading\n## Heading", {}},
        {"#a/b/ #snake_case #kebab-case #v2", {"a/b", "snake_case", "kebab-case", "v2"}},
        {"page#part http://x.org/#frag", {}},
        {"line\n#next\ttab\t#tabbed", {"next", "tabbed"}},
        // Only prose holds tags, as only prose shows chips: never code, link reference
        // definitions, link texts, math, HTML blocks or highlighted text.
        {"```\n#include <x>\n```", {}},
        {"~~~\n#fenced\n~~~\n\n    #indented\n\n`#span` and #prose", {"prose"}},
        {"[x]: #anchor\n\nsee [x] and [#linked](#a) and [[Note#heading]] #after", {"after"}},
        {"$#math$ and $$\n#display\n$$ <span>#inline</span>\n\n<div>\n#block\n</div>", {"inline"}},
        {"**#bold** _#em_ ==#marked== > no", {"bold", "em"}},
        {"> #quoted\n\n- #listed\n\n## #heading", {"quoted", "listed", "heading"}},
        {"Text[^n] #body\n\n[^n]: Note #noted `#code`", {"body", "noted"}},
        {"[^unused]: #unlisted", {}},
        // What the parser reads as "#" or as a letter counts as it reads it.
        {"&#35;spelled and #&eacute;t\u00e9 and \\#escaped", {"spelled", "\u00e9t\u00e9", "escaped"}},
        {"# Heading only\n\n## Another\n\nProse with # alone.", {}},
        {"#\"quoted\" #'x'", {}},
        {"trailing #", {}},
        {"#", {}},
        {"#\u65e5\u672c\u8a9e \u3000#caf\u00e9", {"\u65e5\u672c\u8a9e", "caf\u00e9"}},
        {"#e\u0301t\u00e9 #na\u00efve", {"e\u0301t\u00e9", "na\u00efve"}},  // combining marks stay in the tag
        {"#a\u0308b\u0301", {"a\u0308b\u0301"}},
        {"#\u0301x", {}},                 // "#" with a combining mark is no "#"
        {"#x_\u0301y", {"x"}},            // "_" with a combining mark ends the run
        {"#\u2160 #x\u00bd", {"\u2170", "x\u00bd"}},  // alphabetic numerals start tags, fractions continue them
        {"\u00a0#nbsp \u2003#em", {"nbsp", "em"}},
        {"#Tag\r\n#Next", {"tag", "next"}},
        {"", {}},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(Tag::inlineTags(input), expected) << input;
}
