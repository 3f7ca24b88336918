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

// Lets allowed tags and attributes through (normalized: lowercase names, double-quoted values
// with their character references decoded and escaped once, a self-closed element that is not
// void written as an empty element), drops HTML comments, and turns everything else into
// escaped text. Never fails; linear in the input.
std::string sanitize(std::string_view html);

// Where an address is used: a link's href, or an image's src.
enum class URLUse { link, image };

// Whether a link or image address may be written into a page. Only addresses that can run script
// are refused: the javascript: and vbscript: schemes, and data: except inline PNG, GIF, JPEG and
// WebP data on images; also when the scheme hides behind character references, letter case,
// white space or control characters. Every other scheme passes, and so does a relative address
// (a colon counts only after a valid scheme name).
bool isSafeURL(std::string_view url, URLUse use = URLUse::link);

// The tag that starts at the "<" at byte `lt`, and the byte index just after its ">";
// nothing when no well-formed tag starts there. Exposed for tests.
std::optional<std::pair<Tag, std::size_t>> parseTag(std::string_view html, std::size_t lt);

}  // namespace welmora::HTMLSanitizer
