#pragma once
// What a note's body yields to the indexes and the API (its links, the tags of its chips, its
// outline), found in one parse of the body streamed block by block (block_stream.hpp): a big
// note's syntax tree never stands in memory whole, and links and tags share the parse.
#include "kit/markdown/block_stream.hpp"
#include "kit/markdown/outline.hpp"
#include "kit/markdown/wikilink.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

struct BodyParts {
    // The destinations LinkExtractor keeps, in document order.
    std::vector<std::string> markdownLinkTargets;
    // The tags of the chips the reader writes for the body (MarkdownRenderer::chipTags).
    std::vector<std::string> tags;
    // The headings Outline::headings lists for a note of this body.
    std::vector<OutlineItem> headings;
};

namespace BodyParsing {

struct Wanted {
    // Each wikilink LinkExtractor finds, handed over as it is found, when set.
    std::function<void(Wikilink&&)> wikilink{};
    bool markdownLinks = false;
    bool tags = false;
    bool headings = false;
    // The size of the parts the body is parsed in (MarkdownParser::forEachBlock).
    std::size_t partSize = MarkdownParser::kPartSize;
};

// A body (frontmatter cut off already). Never fails; safe on any thread.
BodyParts parse(std::string_view body, const Wanted& wanted);

// How many bodies parse() has parsed in this process so far: what a test counts the parses of
// one change or read by.
std::uint64_t bodiesParsed();

}  // namespace BodyParsing
}  // namespace welmora
