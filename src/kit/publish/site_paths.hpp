#pragma once
// File names and addresses of a built site's pages: one page per published note, one per tag.
// Every link, listing, search record, graph node and sitemap entry uses these, so a page is
// always found where another page points.
//
// An address of a page is a relative reference that no reader can take for a URL with a scheme
// ("javascript:x.html" would be one): "./" followed by the file name encoded as one path segment.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace welmora::SiteBuilder {

// A text percent-encoded as one RFC 3986 path segment: ASCII letters, digits, "-._~" and
// "!$&'()*+,;=@" stay, every other byte (":", "/", "?", "#", "%", spaces, non-ASCII) becomes %XX
// (upper-case hexadecimal). "My Note:1.html" -> "My%20Note%3A1.html".
std::string percentEncodeSegment(std::string_view text);

// The natural page file of a note: "index.html" for the root index note (relative path
// "index.md" in any letter case), else the path without its extension, "/" replaced by "_",
// plus ".html": "notes/Big Idea.md" -> "notes_Big Idea.html". The build may give a note another
// name when this one is taken (PageNames).
std::string pageFileName(std::string_view relativePath);

// The address of the page file `fileName`: "./", the name encoded as a path segment, and "#"
// with the heading's slug when a heading is given.
std::string pageHref(std::string_view fileName, const std::optional<std::string>& heading = std::nullopt);

// The page file of a tag: "tag-" + the tag with "/" replaced by "_" + ".html". Made safe for any
// tag: backslashes and control characters become "_", and a name longer than 200 bytes is cut
// (at a character boundary) and given a short digest of the whole tag so it stays unique.
std::string tagPageFileName(std::string_view tag);

// The address of a tag's page.
std::string tagPageHref(std::string_view tag);

// The files every build writes besides the note and tag pages, each named here only.
namespace SiteFiles {
inline constexpr std::string_view index = "index.html";  // the home page: the listing, or the root index note
inline constexpr std::string_view fullListing = "all.html";  // the listing beside a root index note
inline constexpr std::string_view notFound = "404.html";
inline constexpr std::string_view graph = "graph.html";
inline constexpr std::string_view graphData = "graph.json";
inline constexpr std::string_view tags = "tags.html";          // the tag index
inline constexpr std::string_view searchData = "search.json";
}  // namespace SiteFiles

// The file names of the pages every build may write besides the note and tag pages.
const std::vector<std::string>& generatedPageFiles();

// The one naming rule of a site's files (note pages, tag pages, copied images): given the natural
// name of each item in order, each item keeps its natural name unless that name is `reserved`
// (a file the site writes itself) or an earlier item has it; the others then get, in order, the
// natural name's stem with "-2", "-3", ... before its extension (the first that is free):
// "x.png" -> "x-2.png". Numbered names are given after every natural one, so a numbered name
// never takes an item's natural name. The names, in the order of `natural`.
std::vector<std::string> distinctNames(const std::vector<std::string>& natural, std::set<std::string> reserved);

// The page file of every tag of one build: tagPageFileName of the tag, unless tags that differ
// share it ("a/b" and "a_b" both give "tag-a_b.html"); then distinctNames decides, the tags in
// byte order.
class TagPageNames {
public:
    TagPageNames() = default;
    explicit TagPageNames(const std::set<std::string>& tags);

    // The page file of a tag; tagPageFileName for a tag the build has no page for.
    std::string fileName(std::string_view tag) const;
    // The address of a tag's page (pageHref of its file).
    std::string href(std::string_view tag) const;
    // Every tag page file.
    std::set<std::string> files() const;

private:
    std::unordered_map<std::string, std::string> files_;  // tag -> page file
};

// The page file of every published note of one build. A note gets its natural file name unless
// that name is a page the build writes itself (a generated page, a tag page, and "index.html"
// for any note but the root index note) or a page an earlier note in vault order already has;
// then it gets its name's stem with "-2", "-3", ... (the first that is free): distinctNames.
// Decided in vault order, so the same vault always gives the same names.
class PageNames {
public:
    PageNames() = default;
    // `relativePaths`: the published notes in vault order; `tagPageFiles`: the file names of the
    // tag pages the build writes.
    PageNames(const std::vector<std::string>& relativePaths, const std::set<std::string>& tagPageFiles);

    // Whether the note is published (has a page).
    bool contains(std::string_view relativePath) const;
    // The page file of a published note; "" for any other path.
    const std::string& fileName(std::string_view relativePath) const;
    // The address of a published note's page (pageHref of its file); "" for any other path.
    std::string href(std::string_view relativePath, const std::optional<std::string>& heading = std::nullopt) const;

private:
    std::unordered_map<std::string, std::string> files_;  // relative path -> page file
};

}  // namespace welmora::SiteBuilder
