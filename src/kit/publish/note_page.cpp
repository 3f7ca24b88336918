/*
 * Builds the full HTML text of one published note's page. notePage appends the head, the site
 * header, the note's heading, the body, the footer and the scripts in a fixed order. It chooses
 * style sheets and scripts by searching the body HTML for markers such as "language-", "$", "<pre"
 * or "<img". PageScripts reads the bundle's script tags once so that the pages of a build can
 * share them; without it, each page asks the ResourceBundle. collapseWhitespace and
 * firstCharacters produce the default description, and displayString caches formatted dates across
 * threads.
 */
#include "kit/publish/note_page.hpp"

#include "kit/markdown/html_escape.hpp"
#include "kit/markdown/tag.hpp"
#include "kit/pages/reader_page.hpp"
#include "kit/publish/site_page.hpp"
#include "kit/publish/site_paths.hpp"
#include "kit/support/text.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace welmora::SitePage {
namespace {

// Styles of the reading aids: skip link, progress bar, publication line, heading anchors, the
// table of contents and the wikilink preview. The class names are what the page scripts use.
constexpr std::string_view kReadingStyle =
    "<style>\n"
    ".skip-link { position: absolute; left: -9999px; top: 0; z-index: 50; background: var(--accent); color: #fff;\n"
    "  padding: 0.5rem 0.9rem; border-radius: 0 0 0.5rem 0; text-decoration: none; }\n"
    ".skip-link:focus { left: 0; }\n"
    ".reading-progress { position: fixed; top: 0; left: 0; height: 3px; width: 0; background: var(--accent);\n"
    "  z-index: 30; }\n"
    ".welmora-pubmeta { font-size: 0.85rem; color: var(--fg-secondary); margin-top: 0.35rem; }\n"
    ".welmora-content h2, .welmora-content h3, .welmora-content h4 { position: relative; }\n"
    ".heading-anchor { position: absolute; left: -1.05em; top: 0; opacity: 0; padding: 0 0.2em;\n"
    "  color: var(--fg-secondary); text-decoration: none; font-weight: 400; }\n"
    ".welmora-content h2:hover .heading-anchor, .welmora-content h3:hover .heading-anchor,\n"
    ".welmora-content h4:hover .heading-anchor { opacity: 0.5; }\n"
    ".heading-anchor:hover { opacity: 1; color: var(--accent); }\n"
    ".page-toc { display: none; }\n"
    "@media (min-width: 1200px) {\n"
    "  .page-toc { display: block; position: fixed; top: calc(var(--header-height) + 2rem);\n"
    "    right: max(1.5rem, calc((100vw - var(--content-width)) / 2 - 16rem)); width: 14rem; max-height: 72vh;\n"
    "    overflow-y: auto; }\n"
    "  .page-toc ul { list-style: none; margin: 0; padding: 0; border-left: 1px solid var(--rule); }\n"
    "  .page-toc li { margin: 0; }\n"
    "  .page-toc li.toc-h3 a { padding-left: 1.5rem; font-size: 0.82rem; }\n"
    "  .page-toc a { display: block; padding: 0.22rem 0 0.22rem 0.9rem; margin-left: -1px;\n"
    "    border-left: 2px solid transparent; color: var(--fg-secondary); text-decoration: none;\n"
    "    font-size: 0.86rem; line-height: 1.35; }\n"
    "  .page-toc a:hover { color: var(--fg); }\n"
    "  .page-toc a.active { color: var(--accent); border-left-color: var(--accent); }\n"
    "}\n"
    ".wikilink-popover .wl-title { font-weight: 600; margin-bottom: 0.3rem; }\n"
    ".wikilink-popover p { font-size: 0.84rem; }\n"
    "@media (prefers-reduced-motion: reduce) { .reading-progress { transition: none; } }\n"
    "</style>";

// Opens the collapsed section (or details block) holding the element that the address's
// fragment names, on load and whenever the fragment changes, and scrolls to it.
constexpr std::string_view kOpenTargetScript =
    "<script>(function(){function openTarget(){var id;try{id=decodeURIComponent(location.hash.slice(1));}"
    "catch(e){return;}if(!id)return;var el=document.getElementById(id);if(!el)return;"
    "var d=el.closest('details');if(d)d.open=true;el.scrollIntoView();}"
    "window.addEventListener('DOMContentLoaded',openTarget);window.addEventListener('hashchange',openTarget);"
    "})();</script>";

// This counts user-perceived characters (graphemes), not bytes.
constexpr std::size_t kDescriptionLength = 155;

// This is a plain substring test, so any occurrence counts: a "$" anywhere in the body turns on
// the math scripts.
bool has(std::string_view body, std::string_view marker) { return body.find(marker) != std::string_view::npos; }

// These are the only names PageScripts reads; PageScripts::tag gives "" for any other name.
constexpr std::string_view kPageScripts[] = {"code-copy.js",         "code-enhance.js",   "footnote-preview.js",
                                             "wikilink-preview.js", "image-lightbox.js", "reading-aids.js"};

// Frontmatter::displayString of a value, each distinct date formatted once: a site's notes
// share few dates, and formatting one costs far more than looking it up.
std::optional<std::string> displayString(const YAMLValue* value) {
    // Values that are not dates go straight to Frontmatter::displayString, and only dates use the
    // cache. The lock is released while formatting, so two threads may format the same date;
    // emplace then keeps the first stored result.
    const YAMLDate* date = value ? value->date() : nullptr;
    if (!date) return Frontmatter::displayString(value);
    static std::mutex lock;
    static std::map<std::string, std::optional<std::string>> formatted;  // by ISO form
    std::string key = date->isoString();
    {
        std::lock_guard<std::mutex> held(lock);
        if (auto found = formatted.find(key); found != formatted.end()) return found->second;
    }
    std::optional<std::string> shown = Frontmatter::displayString(value);
    std::lock_guard<std::mutex> held(lock);
    formatted.emplace(std::move(key), shown);
    return shown;
}

// The parts are joined by " · ". For example, with an author, a date and an equal "updated" value,
// the result is author · date · reading time. The reading time comes last and is always present.
std::string publicationLine(const Frontmatter* frontmatter, std::string_view bodyHTML) {
    std::vector<std::string> parts;
    if (frontmatter) {
        // As Frontmatter::author, date and updated.
        const std::optional<std::string> author = displayString(lookup(frontmatter->values, "author"));
        const std::optional<std::string> date = displayString(lookup(frontmatter->values, "date"));
        // "modified" is consulted only when there is no "updated" key at all. An "updated" value
        // that displays as nothing hides "modified".
        const YAMLValue* updatedValue = lookup(frontmatter->values, "updated");
        const std::optional<std::string> updated =
            displayString(updatedValue ? updatedValue : lookup(frontmatter->values, "modified"));
        if (author) parts.push_back(HTML::escape(*author));
        if (date) parts.push_back(HTML::escape(*date));
        // The updated text is shown only when it differs from the date text as displayed.
        if (updated && (!date || *updated != *date)) parts.push_back("updated " + HTML::escape(*updated));
    }
    parts.push_back(readingTime(bodyHTML));
    std::string line = "<div class=\"welmora-pubmeta\">";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) line += " \u00B7 ";
        line += parts[i];
    }
    line += "</div>";
    return line;
}

// data-tag holds the normalized tag and the visible text keeps the tag as written. The result is
// empty when there is no frontmatter or no tags.
std::string tagChips(const Frontmatter* frontmatter) {
    if (!frontmatter) return "";
    const std::vector<std::string> tags = frontmatter->tags();
    if (tags.empty()) return "";
    std::string chips = "<div class=\"welmora-tags\">";
    for (const std::string& tag : tags) {
        chips += "<a class=\"welmora-tag\" data-tag=\"";
        HTML::appendEscapedAttribute(chips, Tag::normalize(tag));
        chips += "\" href=\"#\">#";
        HTML::appendEscaped(chips, tag);
        chips += "</a>";
    }
    chips += "</div>";
    return chips;
}

}  // namespace

// Each of the six scripts is fetched exactly once. Whatever scriptTag returns for a missing script
// is the value stored.
PageScripts::PageScripts(const ResourceBundle& resources) {
    for (std::string_view name : kPageScripts) tags_.emplace(name, resources.scriptTag(name));
}

const std::string& PageScripts::tag(std::string_view name) const {
    // This is a static empty string, so the reference returned for an unknown name stays valid.
    static const std::string none;
    auto found = tags_.find(name);
    return found == tags_.end() ? none : found->second;
}

// pendingSpace is set only once output exists, so leading white space is dropped. Trailing white
// space leaves a pending space that is never written. Example: "  a \n b  " gives "a b". Each kept
// code point is copied as its original bytes.
std::string collapseWhitespace(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    bool pendingSpace = false;
    std::size_t pos = 0;
    while (pos < source.size()) {
        const std::size_t start = pos;
        const char32_t c = text::decodeUTF8(source, pos);
        if (text::isWhitespace(c)) {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        out.append(source.substr(start, pos - start));
    }
    return out;
}

// The count+1 test treats the boundary list as including both ends. Example: for "héllo" (é takes
// two bytes) with count 3, the boundaries are 0,1,3,4,5,6; since 6 > 4, the code cuts at
// boundaries[3] = 4 and returns "hél".
std::string firstCharacters(std::string_view source, std::size_t count) {
    const std::vector<std::size_t> boundaries = text::graphemeBoundaries(source);
    if (boundaries.size() <= count + 1) return std::string(source);
    return std::string(source.substr(0, boundaries[count]));
}

std::string notePage(const NotePageInput& input, const ResourceBundle& resources) {
    const Frontmatter* fm = input.frontmatter;
    const std::string_view body = input.bodyHTML;

    // The frontmatter description wins. Otherwise the first 155 characters of the collapsed text
    // are used, and an empty text gives "" rather than nothing.
    std::optional<std::string> description = fm ? fm->description() : std::nullopt;
    if (!description) description = firstCharacters(input.collapsedText, kDescriptionLength);
    std::optional<std::string> pageURL;
    // Without a base URL the page has no absolute address, and socialMeta receives nothing.
    if (input.baseURL) pageURL = SiteBuilder::joinURL(*input.baseURL, input.pageAddress);

    const bool highlight = has(body, "language-");
    const bool math = has(body, "$");
    const bool mermaid = has(body, "class=\"mermaid\"");

    // The extra 16384 bytes leave room for the head, header, footer and scripts around the body,
    // avoiding regrowth.
    std::string page;
    page.reserve(body.size() + 16384);
    // The title is the note title, an em dash, then the site name.
    std::string title(input.title);
    title += " \u2014 ";
    title += input.siteName;
    page += headOpening(title);
    page += "<link rel=\"stylesheet\" href=\"assets/reader.css\">";
    page += listingStyle();
    page += kReadingStyle;
    page += "<style>";
    page += HTMLPage::wrappedPrintRules();
    page += "</style>";
    page += faviconLinks();
    page += socialMeta(input.title, input.siteName, description, pageURL, input.baseURL);
    // Both highlight themes are linked; prefers-color-scheme media queries choose which one
    // applies.
    if (highlight) {
        page +=
            "<link rel=\"stylesheet\" media=\"(prefers-color-scheme: light)\" href=\"assets/hljs-light.css\">"
            "<link rel=\"stylesheet\" media=\"(prefers-color-scheme: dark)\" href=\"assets/hljs-dark.css\">";
    }
    page +=
        "\n</head>\n<body>\n<a class=\"skip-link\" href=\"#main\">Skip to content</a>\n"
        "<div class=\"reading-progress\" aria-hidden=\"true\"></div>\n";
    page += siteHeader(input.siteName);
    page += "\n<main id=\"main\" class=\"welmora-content";
    // The "dropcap" class is added only when the frontmatter asks for it.
    if (fm && fm->dropCap()) page += " dropcap";
    page += "\">\n<header class=\"welmora-meta\"><h1 class=\"welmora-title\">";
    HTML::appendEscaped(page, input.title);
    page += "</h1>";
    page += tagChips(fm);
    page += publicationLine(fm, body);
    page += "</header>\n";
    page += body;
    page += "\n</main>\n";
    page += footer(input.contact);
    page += '\n';

    // This uses the shared PageScripts when given; otherwise it reads the bundle on every call.
    auto addScript = [&](std::string_view name) {
        if (input.scripts) {
            page += input.scripts->tag(name);
        } else {
            page += resources.scriptTag(name);
        }
    };
    // Search is always loaded. Library scripts come before initScript, which is emitted only when
    // one of them is, and reading-aids.js is always last.
    page += "<script src=\"assets/welmora-search.js\" defer></script>";
    if (highlight) page += "<script src=\"assets/hljs.js\"></script>";
    if (math) page += "<script src=\"assets/katex.js\"></script><script src=\"assets/autorender.js\"></script>";
    if (mermaid) page += "<script src=\"assets/mermaid.js\"></script>";
    if (highlight || math || mermaid) page += initScript(highlight, math, mermaid);
    // The fragment-opening script is added only when the body has collapsible sections.
    if (has(body, "welmora-section")) page += kOpenTargetScript;
    if (has(body, "<pre")) {
        addScript("code-copy.js");
        addScript("code-enhance.js");
    }
    if (has(body, "footnote-ref")) addScript("footnote-preview.js");
    if (has(body, "class=\"wikilink\"")) addScript("wikilink-preview.js");
    if (has(body, "<img")) addScript("image-lightbox.js");
    addScript("reading-aids.js");
    page += "\n</body>\n</html>";
    return page;
}

}  // namespace welmora::SitePage
