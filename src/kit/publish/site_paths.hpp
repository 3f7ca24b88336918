#pragma once
// File names and addresses of a built site's pages: one page per published note, one per tag.
// Every link, listing, search record, graph node and sitemap entry uses these, so a page is
// always found where another page points.
#include <optional>
#include <string>
#include <string_view>

namespace welmora::SiteBuilder {

// A text percent-encoded for a URL path: ASCII letters, digits and "-._~!$&'()*+,;=:@/" stay,
// every other byte becomes %XX (upper-case hexadecimal). "My Note.html" -> "My%20Note.html".
std::string percentEncodePath(std::string_view text);

// The page file of a note: "index.html" for the root index note (relative path "index.md" in
// any letter case), else the path without its extension, "/" replaced by "_", plus ".html":
// "notes/Big Idea.md" -> "notes_Big Idea.html".
std::string pageFileName(std::string_view relativePath);

// The address of a note's page: its file name percent-encoded, with "#" and the heading's slug
// when a heading is given.
std::string href(std::string_view relativePath, const std::optional<std::string>& heading = std::nullopt);

// The page file of a tag: "tag-" + the tag with "/" replaced by "_" + ".html". Made safe for any
// tag: backslashes and control characters become "_", and a name longer than 200 bytes is cut
// (at a character boundary) and given a short digest of the whole tag so it stays unique.
std::string tagPageFileName(std::string_view tag);

// The address of a tag's page: its file name percent-encoded.
std::string tagPageHref(std::string_view tag);

}  // namespace welmora::SiteBuilder
