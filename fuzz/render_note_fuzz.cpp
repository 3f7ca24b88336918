// A note's text through the reader page: frontmatter split and YAML, the Markdown dialect
// (wikilinks, embeds, footnotes, callouts, tables, code fences), the raw-HTML sanitizer and the
// page around the body. Once as the window's reader shows it (wikilinks checked against a
// resolver) and once as an exported page (wikilinks given addresses).
//
// Properties: no element, attribute or address in the body that could run script or leave the
// page's content element; the page's frame intact around it; cost that grows with the text's
// size, not faster: within the budget per byte of the notes before it and, for a large note, at
// about the same cost per byte when the note is repeated over (cost_budget.hpp). And the note's
// body parsed a few bytes at a time (BodyParsing) gives the wikilinks, link destinations and
// chips of the whole body's parse and render.
#include "kit/markdown/body_parsing.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/link_extraction.hpp"
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/pages/reader_page.hpp"
#include "kit/pages/resources.hpp"
#include "kit/support/text.hpp"
#include "support/cost_budget.hpp"
#include "support/fuzz_check.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace welmora;
using fuzz::require;

// Elements a rendered body may hold: the formatting tags raw HTML may keep, and the containers
// the renderer writes itself (callouts, sections, footnotes, task-list boxes).
constexpr std::array<std::string_view, 53> allowedElements = {
    "a",    "abbr", "b",      "blockquote", "br",     "caption", "code", "dd",    "del",   "details", "div",
    "dl",   "dt",   "em",     "figcaption", "figure", "h1",      "h2",   "h3",    "h4",    "h5",      "h6",
    "hr",   "i",    "img",    "input",      "ins",    "kbd",     "li",   "mark",  "nav",   "ol",      "p",
    "pre",  "s",    "samp",   "section",    "small",  "span",    "strong", "sub", "summary", "sup",   "table",
    "tbody", "td",  "tfoot",  "th",         "thead",  "tr",      "u",    "ul",    "var"};

// Attributes the renderer and the sanitizer write; data-* and aria-* are free.
constexpr std::array<std::string_view, 22> allowedAttributes = {
    "align", "alt",    "checked", "class", "colspan", "disabled", "height", "href",  "id",    "loading", "open",
    "rel",   "rowspan", "scope",  "src",   "start",   "target",   "title",  "type",  "value", "width",   "role"};

bool isOneOf(std::string_view name, auto const& table) { return std::find(table.begin(), table.end(), name) != table.end(); }

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}

// An attribute value as a browser reads it: character references decoded (the common named
// ones and every numeric one).
std::string decodedValue(std::string_view value) {
    static constexpr std::array<std::pair<std::string_view, char>, 8> named = {{
        {"amp;", '&'}, {"quot;", '"'}, {"lt;", '<'}, {"gt;", '>'}, {"apos;", '\''}, {"colon;", ':'}, {"Tab;", '\t'}, {"NewLine;", '\n'}}};
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '&') {
            out += value[i];
            continue;
        }
        std::string_view rest = value.substr(i + 1);
        bool done = false;
        for (const auto& [name, c] : named) {
            if (rest.starts_with(name)) {
                out += c;
                i += name.size();
                done = true;
                break;
            }
        }
        if (done) continue;
        if (rest.starts_with("#")) {
            std::size_t k = 1;
            const bool hex = k < rest.size() && (rest[k] == 'x' || rest[k] == 'X');
            if (hex) ++k;
            std::uint32_t cp = 0;
            std::size_t digits = 0;
            for (; k < rest.size() && digits < 8; ++k, ++digits) {
                const char c = rest[k];
                int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                if (d < 0) break;
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            }
            if (digits > 0) {
                if (k < rest.size() && rest[k] == ';') ++k;
                text::appendUTF8(out, cp > 0x10FFFF ? U'\uFFFD' : static_cast<char32_t>(cp));
                i += k;
                continue;
            }
        }
        out += '&';
    }
    return out;
}

// Whether an address, as a browser reads it (tabs, line breaks and leading controls and spaces
// dropped, scheme in any case), could run script: javascript:, vbscript:, or data: other than
// raster image data in an image.
bool runsScript(std::string_view raw, bool image) {
    std::string address;
    for (char c : decodedValue(raw)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (address.empty() && u <= 0x20) continue;
        address += static_cast<char>(u < 0x80 ? std::tolower(u) : u);
    }
    if (address.starts_with("javascript:") || address.starts_with("vbscript:")) return true;
    if (!address.starts_with("data:")) return false;
    if (!image) return true;
    for (std::string_view type : {"data:image/png", "data:image/gif", "data:image/jpeg", "data:image/webp"}) {
        if (address.starts_with(type)) return false;
    }
    return true;
}

// Walks the tags of a rendered body and checks each element, attribute and address.
void checkBody(std::string_view html, std::string_view note) {
    const std::string context = fuzz::excerpt(note);
    for (std::size_t lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
        std::size_t i = lt + 1;
        if (i < html.size() && html[i] == '!') continue;  // a comment: the renderer writes none that matter
        const bool closing = i < html.size() && html[i] == '/';
        if (closing) ++i;
        std::size_t nameStart = i;
        while (i < html.size() && isNameChar(html[i])) ++i;
        std::string name = text::asciiLower(html.substr(nameStart, i - nameStart));
        require(!name.empty(), "every \"<\" in a body starts a tag (text escapes it)", context);
        require(isOneOf(name, allowedElements), "only formatting elements in a body: <" + name + ">", context);
        if (closing) continue;
        const bool isImage = name == "img";
        while (i < html.size() && html[i] != '>') {
            if (html[i] == ' ' || html[i] == '/' || html[i] == '\n') {
                ++i;
                continue;
            }
            std::size_t attrStart = i;
            while (i < html.size() && html[i] != '=' && html[i] != ' ' && html[i] != '>' && html[i] != '/') ++i;
            std::string attribute = text::asciiLower(html.substr(attrStart, i - attrStart));
            require(!attribute.empty(), "attributes are well formed in <" + name + ">", context);
            std::string_view value;
            if (i < html.size() && html[i] == '=') {
                ++i;
                require(i < html.size() && html[i] == '"', "attribute values are double-quoted: " + attribute, context);
                std::size_t close = html.find('"', i + 1);
                require(close != std::string_view::npos, "attribute values end", context);
                value = html.substr(i + 1, close - i - 1);
                require(value.find('<') == std::string_view::npos, "no \"<\" inside an attribute value", context);
                i = close + 1;
            }
            require(isOneOf(attribute, allowedAttributes) || attribute.starts_with("data-") || attribute.starts_with("aria-"),
                    "only harmless attributes: " + attribute + " on <" + name + ">", context);
            if (attribute == "href" || attribute == "src") {
                require(!runsScript(value, isImage && attribute == "src"),
                        "no script address in " + attribute + " on <" + name + ">: " + fuzz::excerpt(value), context);
            }
        }
        require(i < html.size(), "every tag in a body ends", context);
    }
}

// The page is its frame with the body inside <main>; nothing of the note closes it early.
void checkPage(std::string_view page, std::string_view body, std::string_view note) {
    const std::string context = fuzz::excerpt(note);
    require(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"), "the page starts with its doctype", context);
    require(page.ends_with("</html>"), "the page ends with </html>", context);
    const std::size_t mainOpen = page.find("<main class=\"welmora-content\">");
    require(mainOpen != std::string_view::npos, "the page has its content element", context);
    require(page.find("</main>") == page.rfind("</main>"), "only the page closes its content element", context);
    require(page.find(body) != std::string_view::npos, "the body stands in the page unchanged", context);
    const std::size_t titleOpen = page.find("<title>");
    const std::size_t titleClose = page.find("</title>");
    require(titleOpen != std::string_view::npos && titleClose > titleOpen &&
                page.substr(titleOpen + 7, titleClose - titleOpen - 7).find('<') == std::string_view::npos,
            "the title is text", context);
}

// The in-app reader resolves a made-up half of the links; the export gives every link a
// site-style address of its own.
bool resolves(const Wikilink& link) { return link.target.size() % 2 == 0; }
std::optional<std::string> siteAddress(const Wikilink& link) {
    if (link.target.empty()) return std::nullopt;
    return "/notes/" + link.target + ".html";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::CostBudget budget;
    static const ResourceBundle noBundle(std::nullopt);
    const std::string_view note(reinterpret_cast<const char*>(data), size);
    // Notes are read as UTF-8 and nothing else reaches the renderer.
    if (!text::isValidUTF8(note)) return 0;

    budget.run("rendering a note", note, [&](std::string_view text) {
        const RenderedNote reader = MarkdownRenderer::render(text, resolves);
        checkBody(reader.bodyHTML, text);
        checkPage(HTMLPage::render(reader, "Fuzzed Note", std::nullopt, noBundle), reader.bodyHTML, text);

        const RenderedNote exported = MarkdownRenderer::render(text, resolves, siteAddress);
        checkBody(exported.bodyHTML, text);
        checkPage(HTMLPage::standalone(exported, "Fuzzed Note", false, noBundle), exported.bodyHTML, text);

        std::string storage;
        const std::string_view body = Frontmatter::body(text, storage);
        LinkExtractor whole;
        whole.walk(MarkdownParser::parse(body).root());
        std::vector<Wikilink> wikilinks;
        const BodyParts parts = BodyParsing::parse(body, {.wikilink = [&](Wikilink&& link) { wikilinks.push_back(std::move(link)); },
                                                          .markdownLinks = true,
                                                          .tags = true,
                                                          .partSize = 1 + text.size() % 61});
        const std::string context = fuzz::excerpt(text);
        require(wikilinks == whole.wikilinks, "a body parsed in parts gives the whole parse's wikilinks", context);
        require(parts.markdownLinkTargets == whole.markdownLinkTargets, "a body parsed in parts gives the whole parse's destinations", context);
        require(parts.tags == reader.tags, "a body parsed in parts gives the reader's chips", context);
    });
    // The same two pages, their checks left out: only the renderer's cost is weighed.
    budget.runGrowth("rendering a note", note, [&](std::string_view text) {
        const RenderedNote reader = MarkdownRenderer::render(text, resolves);
        const std::string readerPage = HTMLPage::render(reader, "Fuzzed Note", std::nullopt, noBundle);
        const RenderedNote exported = MarkdownRenderer::render(text, resolves, siteAddress);
        const std::string exportedPage = HTMLPage::standalone(exported, "Fuzzed Note", false, noBundle);
        require(!readerPage.empty() && !exportedPage.empty(), "both pages are written", fuzz::excerpt(text));
    });
    return 0;
}
