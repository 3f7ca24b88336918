#pragma once
// Raw HTML in notes: a fixed set of harmless formatting tags and attributes passes, everything
// else becomes visible escaped text, so a note cannot inject scripts, styles, frames or handlers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace welmora::HTMLSanitizer {

// One parsed tag: names lowercased, attributes in source order with repeats kept,
// `raw` the tag exactly as written from "<" through ">".
struct Tag {
    std::string name;
    bool isClosing = false;
    bool selfClosing = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> attributes;
    std::string raw;
    friend bool operator==(const Tag&, const Tag&) = default;
};

// Lets allowed tags and attributes through (normalized: lowercase names, double-quoted values)
// and turns everything else into escaped text. Never fails; linear in the input.
std::string sanitize(std::string_view html);

// Whether a link or image address may be written into a page: relative addresses and the
// http, https, mailto and tel schemes pass; javascript:, data:, vbscript: and every other scheme
// are refused, also when hidden behind character references, letter case, white space or
// control characters.
bool isSafeURL(std::string_view url);

// The tag that starts at the "<" at byte `lt`, and the byte index just after its ">";
// nothing when no well-formed tag starts there. Exposed for tests.
std::optional<std::pair<Tag, std::size_t>> parseTag(std::string_view html, std::size_t lt);

}  // namespace welmora::HTMLSanitizer
