#pragma once
// The pages of a built site that belong to no single note: the listing, a tag's page, the tag
// index, the not-found page and the graph page; the pieces every site page shares (head opening,
// favicon links, listing style, site header, footer); and the pieces the note page takes from
// here (social meta tags, the page-script initializer, the reading-time label). Every builder
// returns the whole text and touches no file; every text from notes or settings is escaped.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::SitePage {

// One page in a list: its title and its address relative to the site root, already
// percent-encoded (SiteBuilder::PageNames::href).
struct Entry {
    std::string title;
    std::string url;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// One line of the tag index: a normalized tag, the number of pages carrying exactly that tag and
// the address of its page (empty: SiteBuilder::tagPageHref of the tag).
struct TagSummary {
    std::string tag;
    std::size_t count = 0;
    std::string href;

    friend bool operator==(const TagSummary&, const TagSummary&) = default;
};

// The listing of all pages, sorted by title in natural order (case ignored, digit runs by value);
// pages with equal titles keep the order given.
std::string index(std::string_view siteName, const std::vector<Entry>& entries,
                  const std::optional<std::string>& contact);

// The page of one tag, listing `entries` in the order given, with the number of notes.
std::string tagPage(std::string_view tag, std::string_view siteName, const std::vector<Entry>& entries,
                    const std::optional<std::string>& contact);

// The tag index ("tags.html"): one link per tag, in the order given, with its count; without
// tags, a line saying there are none yet.
std::string tagsIndex(std::string_view siteName, const std::vector<TagSummary>& tags,
                      const std::optional<std::string>& contact);

// The page served for a missing address ("404.html"), which a server shows at whatever address
// was missing, however deep: with a base address its links, style sheet, icons and scripts are
// absolute under it (and a base element points the search box's results there); without one
// they are relative to the site root.
std::string notFound(std::string_view siteName, const std::optional<std::string>& contact,
                     const std::optional<std::string>& baseURL = std::nullopt);

// The graph page ("graph.html"): a canvas that the graph script fills from "graph.json" beside
// it. No footer and no search script.
std::string graph(std::string_view siteName);

// The site footer, with a mailto link when a contact address is given and not empty.
std::string footer(const std::optional<std::string>& contact);

// The social meta tags of a note page. The description is left out when absent or empty, the
// page address only when absent; the image is absolute when a base address is given.
std::string socialMeta(std::string_view title, std::string_view siteName, const std::optional<std::string>& description,
                       const std::optional<std::string>& pageURL, const std::optional<std::string>& baseURL);

// The script element that starts, once the page has loaded, the highlighter, the math renderer
// and the diagram library, each only when asked for and when its script is present.
std::string initScript(bool highlight, bool math, bool mermaid);
// The statements of that initializer that start the highlighter and the math renderer, for a
// page that writes its own (the slide deck).
std::string_view highlightInitializer();
std::string_view mathInitializer();

// "~N min read" for a body's HTML: words outside tags at 200 a minute, rounded up, at least 1.
std::string readingTime(std::string_view html);

// Shared pieces of every site page.
// The six opening lines of the page head and `<title>` with the whole title (escaped here),
// ending with a line feed.
std::string headOpening(std::string_view pageTitle);
// The three favicon links, separated by line feeds, no line feed after the last.
std::string_view faviconLinks();
// The style element of the site header, search box, listings and footer.
std::string_view listingStyle();
// The site header with the site name (escaped here) and the search box; no line feed after it.
std::string siteHeader(std::string_view siteName);

}  // namespace welmora::SitePage

namespace welmora::SiteBuilder {

// The absolute address of a page: the base without one trailing "/", then the page address
// (already percent-encoded, never encoded again) without a leading "./" and with a "/" in front
// unless it has one.
std::string joinURL(std::string_view base, std::string_view address);

// The text of "sitemap.xml": one <url><loc> per address, in the order given.
std::string sitemapXML(const std::vector<std::string>& addresses);

}  // namespace welmora::SiteBuilder
