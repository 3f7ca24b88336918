/*
 * Builds the HTML of a site's listing pages (home index, one page per tag, the tags index, the 404
 * page and the graph page) as whole strings, along with the pieces note pages reuse: head opening,
 * header, footer, social meta tags, the script that starts highlighting, math and diagrams, a
 * reading-time label, and the sitemap XML. A listing page is made in three steps: frame gives the
 * head, shared styles and header; the page adds its main content; close adds the footer and the
 * search script. The fixed addresses written here, such as "assets/...", are relative, and only
 * notFound rewrites a page's addresses under a base URL. Note titles, tag names, the site name and
 * the contact address are HTML-escaped before they go into markup.
 */
#include "kit/publish/site_page.hpp"

#include "kit/markdown/html_escape.hpp"
#include "kit/publish/site_paths.hpp"
#include "kit/support/text.hpp"

#include <algorithm>

namespace welmora::SitePage {
namespace {

// Relative "assets/" addresses, so they resolve only from a page in the site's top folder;
// underBase rewrites them for the 404 page.
constexpr std::string_view kFavicons =
    "<link rel=\"icon\" href=\"assets/favicon.svg\" type=\"image/svg+xml\">\n"
    "<link rel=\"icon\" href=\"assets/favicon-32.png\" sizes=\"32x32\" type=\"image/png\">\n"
    "<link rel=\"apple-touch-icon\" href=\"assets/apple-touch-icon.png\">";

// The class names of the search box and its results are what welmora-search.js looks for; the
// variables come from reader.css.
constexpr std::string_view kListingStyle =
    "<style>\n"
    ".site-header { display:flex; align-items:center; gap:16px; padding:0.55rem clamp(12px, 4vw, 24px);\n"
    "  min-height: var(--header-height, 3.25rem); box-sizing: border-box;\n"
    "  border-bottom:1px solid color-mix(in srgb, currentColor 10%, transparent);\n"
    "  position:sticky; top:0; z-index:10; background: color-mix(in srgb, Canvas 78%, transparent);\n"
    "  -webkit-backdrop-filter: saturate(180%) blur(20px); backdrop-filter: saturate(180%) blur(20px); }\n"
    "@supports not (backdrop-filter: blur(1px)) { .site-header { background: Canvas; } }\n"
    ".site-header-title { font-weight:600; text-decoration:none; color:inherit; white-space:nowrap;\n"
    "  overflow:hidden; text-overflow:ellipsis; }\n"
    ".site-header-link { text-decoration:none; color:var(--fg-secondary); font-size:0.9rem; white-space:nowrap; }\n"
    ".site-header-link:hover { color:var(--accent); }\n"
    ".welmora-search { position:relative; flex:1 1 200px; max-width:360px; margin-left:auto; }\n"
    ".welmora-search-input { width:100%; padding:6px 10px; border-radius:7px;\n"
    "  border:1px solid color-mix(in srgb, currentColor 16%, transparent);\n"
    "  background:color-mix(in srgb, currentColor 4%, transparent); color:inherit; font:inherit;\n"
    "  box-sizing: border-box; }\n"
    ".welmora-search-input:focus { outline: 2px solid color-mix(in srgb, currentColor 30%, transparent);\n"
    "  outline-offset: 1px; }\n"
    ".welmora-search-results { position:absolute; left:0; right:0; top:calc(100% + 4px); list-style:none;\n"
    "  margin:0; padding:4px 0; max-height:60vh; overflow-y:auto; background:Canvas;\n"
    "  border:1px solid color-mix(in srgb, currentColor 14%, transparent); border-radius:8px;\n"
    "  box-shadow:0 12px 32px rgba(0,0,0,.16); z-index:20; }\n"
    ".welmora-search-results li { margin:0; padding:0; }\n"
    ".welmora-search-results a { display:block; padding:9px 12px; text-decoration:none; color:inherit; }\n"
    ".welmora-search-results a:hover, .welmora-search-results a.active {\n"
    "  background:color-mix(in srgb, var(--accent) 14%, transparent); }\n"
    ".welmora-search-results .t { display:block; font-weight:600; }\n"
    ".welmora-search-results .s { display:block; font-size:.85em; opacity:.75; margin-top:2px; }\n"
    ".welmora-search-empty { padding:8px 12px; color:GrayText; font-size:.9em; }\n"
    ".welmora-site-footer { max-width:var(--content-width); margin:4rem auto 2.5rem;\n"
    "  padding:1.3rem clamp(1rem,4vw,2.5rem) 0;\n"
    "  border-top:1px solid color-mix(in srgb, currentColor 10%, transparent); font-size:0.82rem;\n"
    "  color:var(--fg-secondary); text-align:center; }\n"
    ".welmora-site-footer a { color:var(--fg-secondary); }\n"
    ".welmora-site-footer a:hover { color:var(--accent); }\n"
    "@media (max-width: 480px) {\n"
    "  .site-header { gap:10px; padding:0.5rem 12px; }\n"
    "  .site-header-title { font-size:0.95rem; }\n"
    "  .welmora-search { max-width:none; }\n"
    "}\n"
    "</style>";

constexpr std::string_view kSearchScript = "<script src=\"assets/welmora-search.js\" defer></script>";

// Each block is highlighted on its own inside try/catch, so one failing block does not stop the
// others; nothing runs when the highlight library did not load.
constexpr std::string_view kHighlightInit =
    "if(window.hljs){document.querySelectorAll('pre code[class*=\"language-\"]').forEach(function(b){"
    "try{hljs.highlightElement(b);}catch(e){}});}";
// Display math uses "$$" and inline math uses "$"; the display pair comes first, so "$$" is not
// read as two empty inline spans. throwOnError:false keeps bad TeX on the page instead of stopping
// the rendering.
constexpr std::string_view kMathInit =
    "if(window.renderMathInElement){renderMathInElement(document.body,{output:'mathml',throwOnError:false,"
    "delimiters:[{left:'$$',right:'$$',display:true},{left:'$',right:'$',display:false}]});}";
// Picks one of two theme-variable sets from the reader's color-scheme preference when the page
// loads, then renders every ".mermaid" element itself, because startOnLoad is off.
constexpr std::string_view kDiagramInit =
    "if(window.mermaid){var dark=window.matchMedia('(prefers-color-scheme: dark)').matches;"
    "var tv=dark?{primaryColor:'#2a3a2a',primaryBorderColor:'#5bb857',primaryTextColor:'#e8e8ed',"
    "lineColor:'#9aa89a',secondaryColor:'#2a2a2e',tertiaryColor:'#1c1c1e'}"
    ":{primaryColor:'#e9f4da',primaryBorderColor:'#3e9b47',primaryTextColor:'#1d1d1f',"
    "lineColor:'#5a6b5a',secondaryColor:'#f5f5f7',tertiaryColor:'#ffffff'};"
    "mermaid.initialize({startOnLoad:false,theme:'base',themeVariables:tv,"
    "fontFamily:'-apple-system,system-ui,sans-serif'});mermaid.run({querySelector:'.mermaid'});}";

// Head, header and main content of a listing-style page; `extraHead` goes just before </head>.
std::string frame(std::string_view pageTitle, std::string_view siteName, std::string_view extraHead) {
    // The order matters: reader.css comes before the inline listing style, which reads its
    // variables, and extraHead comes last so a page's own rules can override both.
    std::string page = headOpening(pageTitle);
    page += "<link rel=\"stylesheet\" href=\"assets/reader.css\">\n";
    page += kFavicons;
    page += '\n';
    page += kListingStyle;
    page += extraHead;
    page += "\n</head>\n<body>\n";
    page += siteHeader(siteName);
    return page;
}

// The footer and the closing lines that follow a page's main content.
void close(std::string& page, const std::optional<std::string>& contact) {
    // The search script is deferred and placed after the footer, so it runs once the header's
    // search box exists.
    page += footer(contact);
    page += '\n';
    page += kSearchScript;
    page += "\n</body>\n</html>";
}

// Items are joined by line breaks with none after the last; an empty list yields an empty string,
// and listMain supplies the surrounding breaks.
std::string entryItems(const std::vector<Entry>& entries) {
    std::string items;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) items += '\n';
        items += "<li><a href=\"";
        HTML::appendEscapedAttribute(items, entries[i].url);
        items += "\">";
        HTML::appendEscaped(items, entries[i].title);
        items += "</a></li>";
    }
    return items;
}

// headingHTML and before go into the page as they are, so callers pass markup that is already
// escaped.
std::string listMain(std::string_view headingHTML, std::string_view before, std::string_view items) {
    std::string main = "\n<main class=\"welmora-content\">\n<h1 class=\"welmora-title\">";
    main += headingHTML;
    main += "</h1>\n";
    main += before;
    main += "<ul class=\"site-index\">\n";
    main += items;
    main += "\n</ul>\n</main>\n";
    return main;
}

}  // namespace

// Leaves <head> open so callers can add their own links and styles; underBase relies on this
// opening ending in "</title>\n".
std::string headOpening(std::string_view pageTitle) {
    std::string head =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"color-scheme\" content=\"light dark\">\n<title>";
    HTML::appendEscaped(head, pageTitle);
    head += "</title>\n";
    return head;
}

std::string_view faviconLinks() { return kFavicons; }

std::string_view listingStyle() { return kListingStyle; }

std::string siteHeader(std::string_view siteName) {
    std::string header = "<header class=\"site-header\">\n  <a class=\"site-header-title\" href=\"";
    // The header links Home, Tags and Graph, and data-url tells the search script where to fetch
    // the search index.
    header += SiteBuilder::pageHref(SiteBuilder::SiteFiles::index);
    header += "\">";
    HTML::appendEscaped(header, siteName);
    header += "</a>\n  <a class=\"site-header-link\" href=\"";
    header += SiteBuilder::pageHref(SiteBuilder::SiteFiles::tags);
    header += "\">Tags</a>\n  <a class=\"site-header-link\" href=\"";
    header += SiteBuilder::pageHref(SiteBuilder::SiteFiles::graph);
    header += "\">Graph</a>\n  <div class=\"welmora-search\" role=\"search\" data-url=\"";
    header += SiteBuilder::SiteFiles::searchData;
    header +=
        "\">\n"
        "    <input type=\"search\" class=\"welmora-search-input\" placeholder=\"Search\u2026\" "
        "aria-label=\"Search notes\" autocomplete=\"off\" spellcheck=\"false\">\n"
        "    <ul class=\"welmora-search-results\" hidden></ul>\n"
        "  </div>\n"
        "</header>";
    return header;
}

std::string footer(const std::optional<std::string>& contact) {
    std::string out = "<footer class=\"welmora-site-footer\">Made with Welmora \U0001F33F";
    // An empty or missing contact adds no link; otherwise it becomes a mailto link after a middle
    // dot.
    if (contact && !contact->empty()) {
        out += " \u00B7 <a href=\"mailto:";
        HTML::appendEscapedAttribute(out, *contact);
        out += "\">Contact</a>";
    }
    out += "</footer>";
    return out;
}

std::string index(std::string_view siteName, const std::vector<Entry>& entries,
                  const std::optional<std::string>& contact) {
    // Sort keys made once: a site may list many thousands of pages.
    std::vector<std::pair<std::string, const Entry*>> keyed;
    keyed.reserve(entries.size());
    // Each natural sort key is computed once per entry and not on every comparison; the stable
    // sort keeps titles with equal keys in the order they were given.
    for (const Entry& entry : entries) keyed.emplace_back(text::naturalSortKey(entry.title), &entry);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Entry> sorted;
    sorted.reserve(keyed.size());
    // The entries are copied in sorted order because entryItems takes a vector of Entry, not of
    // pointers.
    for (const auto& [key, entry] : keyed) sorted.push_back(*entry);

    // The site name serves as the page title and also, escaped, as the heading.
    std::string page = frame(siteName, siteName, "");
    page += listMain(HTML::escape(siteName), "", entryItems(sorted));
    close(page, contact);
    return page;
}

// Unlike index, the entries are listed in the order given.
std::string tagPage(std::string_view tag, std::string_view siteName, const std::vector<Entry>& entries,
                    const std::optional<std::string>& contact) {
    // The raw tag goes into the title because headOpening escapes the whole title.
    std::string title = "#";
    title += tag;
    title += " \u2014 ";
    title += siteName;
    std::string page = frame(title, siteName, "");
    std::string count = "<p><a href=\"" + SiteBuilder::pageHref(SiteBuilder::SiteFiles::tags) + "\">All tags</a> \u00B7 " +
                        std::to_string(entries.size()) + " note";
    // Only a count of exactly one is singular: 0 gives "0 notes", 1 gives "1 note", 2 gives "2
    // notes".
    if (entries.size() != 1) count += 's';
    count += "</p>\n";
    page += listMain("#" + HTML::escape(tag), count, entryItems(entries));
    close(page, contact);
    return page;
}

std::string tagsIndex(std::string_view siteName, const std::vector<TagSummary>& tags,
                      const std::optional<std::string>& contact) {
    std::string page = frame("Tags \u2014 " + std::string(siteName), siteName,
                             "\n<style>.site-index .tag-count { color: var(--fg-secondary); font-size: 0.85em; "
                             "margin-left: 0.4em; }</style>");
    std::string items;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) items += '\n';
        items += "<li><a href=\"";
        // A tag without its own href falls back to the address tagPageHref derives from the tag's
        // name.
        HTML::appendEscapedAttribute(items, tags[i].href.empty() ? SiteBuilder::tagPageHref(tags[i].tag) : tags[i].href);
        items += "\">#";
        HTML::appendEscaped(items, tags[i].tag);
        items += "</a> <span class=\"tag-count\">";
        items += std::to_string(tags[i].count);
        items += "</span></li>";
    }
    if (tags.empty()) {
        // A site without tags still has the page its header links to.
        page +=
            "\n<main class=\"welmora-content\">\n<h1 class=\"welmora-title\">Tags</h1>\n"
            "<p style=\"color:var(--fg-secondary);\">There are no tags yet.</p>\n</main>\n";
    } else {
        page += listMain("Tags", "", items);
    }
    close(page, contact);
    return page;
}

namespace {

// The page with every address of its own made absolute under `base`, and a base element for the
// addresses its scripts make (the search box's results): the page may be shown at any depth of
// the site.
std::string underBase(const std::string& page, std::string_view base) {
    // The base is escaped once, because it is spliced into attribute values that are already
    // escaped.
    const std::string escapedBase = HTML::escapeAttribute(base);
    std::string out;
    out.reserve(page.size() + 1024);
    std::size_t copied = 0;
    const std::string_view view = page;
    constexpr std::string_view kAttributes[] = {" href=\"", " src=\"", " data-url=\""};
    // Scans every '=' and checks whether the text just before it ends an href, src or data-url
    // name preceded by a space. For " href=\"", nameLength is 5, so the seven characters from at-5
    // must read exactly ` href="`, and the value starts two characters after the '='.
    for (std::size_t at = view.find('='); at != std::string_view::npos; at = view.find('=', at + 1)) {
        std::size_t start = std::string_view::npos;
        for (std::string_view attribute : kAttributes) {
            const std::size_t nameLength = attribute.size() - 2;  // without '="'
            if (at >= nameLength && view.compare(at - nameLength, attribute.size(), attribute) == 0) start = at + 2;
        }
        if (start == std::string_view::npos) continue;
        const std::size_t end = view.find('"', start);
        // An attribute left unclosed ends the scan; the rest of the page is copied unchanged
        // below.
        if (end == std::string_view::npos) break;
        const std::string_view value = view.substr(start, end - start);
        // Only the site's own relative addresses: not a fragment, a scheme (mailto:) or a path
        // from the host's root.
        if (value.empty() || value.front() == '#' || value.front() == '/' || value.find(':') != std::string_view::npos) continue;
        out.append(view, copied, start - copied);
        out += SiteBuilder::joinURL(escapedBase, value);
        copied = end;
        // The scan resumes after the value's closing quote, so an '=' inside a rewritten address
        // is never taken for an attribute.
        at = end;
    }
    out.append(view, copied);
    // Nine is the length of "</title>\n". The base element goes right after the title so it sits
    // in the head before any link or script that resolves an address.
    const std::size_t headEnd = out.find("</title>\n");
    if (headEnd != std::string::npos) {
        std::string folder = escapedBase;
        // The base must end in '/', or browsers would resolve script addresses against its parent
        // folder.
        if (folder.empty() || folder.back() != '/') folder += '/';
        out.insert(headEnd + 9, "<base href=\"" + folder + "\">\n");
    }
    return out;
}

}  // namespace

// An empty baseURL counts as none, and the page keeps its relative addresses.
std::string notFound(std::string_view siteName, const std::optional<std::string>& contact,
                     const std::optional<std::string>& baseURL) {
    std::string page = frame("Not found \u2014 " + std::string(siteName), siteName, "");
    page +=
        "\n<main class=\"welmora-content\" style=\"text-align:center; padding-top:18vh;\">\n"
        "<h1 class=\"welmora-title\" style=\"font-size:3rem;\">404</h1>\n"
        "<p style=\"color:var(--fg-secondary);\">That note doesn't exist (or hasn't been published).</p>\n"
        "<p><a href=\"";
    page += SiteBuilder::pageHref(SiteBuilder::SiteFiles::index);
    page += "\">\u2190 Back to ";
    HTML::appendEscaped(page, siteName);
    page += "</a></p>\n</main>\n";
    close(page, contact);
    if (baseURL && !baseURL->empty()) return underBase(page, *baseURL);
    return page;
}

// Has no footer and no close: the page ends right after the full-screen canvas and the graph
// script.
std::string graph(std::string_view siteName) {
    std::string page = frame("Graph \u2014 " + std::string(siteName), siteName,
                             "\n<style>\n"
                             ".welmora-graph-wrap { position: fixed; inset: var(--header-height, 3.25rem) 0 0 0; }\n"
                             "#welmora-graph { width: 100%; height: 100%; display: block; }\n"
                             "</style>");
    page +=
        "\n<div class=\"welmora-graph-wrap\"><canvas id=\"welmora-graph\"></canvas></div>\n"
        "<script src=\"assets/welmora-graph.js\" defer></script>\n</body>\n</html>";
    return page;
}

std::string socialMeta(std::string_view title, std::string_view siteName, const std::optional<std::string>& description,
                       const std::optional<std::string>& pageURL, const std::optional<std::string>& baseURL) {
    std::string out = "<meta property=\"og:type\" content=\"article\">";
    auto meta = [&out](std::string_view opening, std::string_view value) {
        out += opening;
        HTML::appendEscapedAttribute(out, value);
        out += "\">";
    };
    meta("<meta property=\"og:site_name\" content=\"", siteName);
    meta("<meta property=\"og:title\" content=\"", title);
    meta("<meta name=\"twitter:title\" content=\"", title);
    if (description && !description->empty()) {
        meta("<meta name=\"description\" content=\"", *description);
        meta("<meta property=\"og:description\" content=\"", *description);
        meta("<meta name=\"twitter:description\" content=\"", *description);
    }
    if (pageURL) meta("<meta property=\"og:url\" content=\"", *pageURL);
    // Without a baseURL the image address stays relative. A trailing slash on the base is dropped
    // first, so "base/" and "base" both give "base/assets/apple-touch-icon.png".
    std::string image = "assets/apple-touch-icon.png";
    if (baseURL) {
        std::string_view base = *baseURL;
        if (!base.empty() && base.back() == '/') base.remove_suffix(1);
        image = std::string(base) + "/" + image;
    }
    meta("<meta property=\"og:image\" content=\"", image);
    out += "<meta name=\"twitter:card\" content=\"summary\">";
    return out;
}

// With all three flags false, the listener is still added but does nothing.
std::string initScript(bool highlight, bool math, bool mermaid) {
    std::string script = "<script>document.addEventListener('DOMContentLoaded',function(){";
    if (highlight) script += kHighlightInit;
    if (math) script += kMathInit;
    if (mermaid) script += kDiagramInit;
    script += "});</script>";
    return script;
}

std::string_view highlightInitializer() { return kHighlightInit; }

std::string_view mathInitializer() { return kMathInit; }

std::string readingTime(std::string_view html) {
    // Words are the runs between spaces, tabs and line breaks once every tag counts as a space.
    std::size_t words = 0;
    bool inWord = false;
    auto take = [&](char c) {
        const bool separator = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (!separator && !inWord) ++words;
        inWord = !separator;
    };
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<') {
            const std::size_t end = html.find('>', i + 1);
            // A '<' counts as the start of a tag only when a '>' follows with at least one
            // character between them; a lone '<' or "<>" is read as ordinary text. For example,
            // "<p>Hello world</p>" counts 2 words.
            if (end != std::string_view::npos && end > i + 1) {
                take(' ');
                i = end;
                continue;
            }
        }
        take(html[i]);
    }
    // Rounds up at 200 words a minute, with at least 1 minute: 0 words gives 1, 200 gives 1, 201
    // gives 2, and 450 gives (450+199)/200 = 3.
    const std::size_t minutes = std::max<std::size_t>(1, (words + 199) / 200);
    return "~" + std::to_string(minutes) + " min read";
}

}  // namespace welmora::SitePage

namespace welmora::SiteBuilder {

// Exactly one slash joins the base and the address. With base "base/": "./page.html" gives
// "base/page.html", "/x" gives "base/x", and an empty address gives "base/".
std::string joinURL(std::string_view base, std::string_view address) {
    if (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // A page's "./" only keeps the relative address from reading as a scheme; under the base
    // address it has no use.
    if (address.starts_with("./")) address.remove_prefix(2);
    std::string url(base);
    if (address.empty() || address.front() != '/') url += '/';
    url += address;
    return url;
}

std::string sitemapXML(const std::vector<std::string>& addresses) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
    // Each address is escaped as XML text; with no addresses the output is a urlset with only a
    // blank line inside.
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) xml += '\n';
        xml += "  <url><loc>";
        HTML::appendEscaped(xml, addresses[i]);
        xml += "</loc></url>";
    }
    xml += "\n</urlset>\n";
    return xml;
}

}  // namespace welmora::SiteBuilder
