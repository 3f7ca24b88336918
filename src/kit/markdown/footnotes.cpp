#include "kit/markdown/footnotes.hpp"

#include "kit/markdown/html_escape.hpp"
#include "kit/markdown/html_renderer.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/support/text.hpp"

#include <optional>

namespace welmora::FootnoteProcessor {
namespace {

// "[^id]: content" with at most three leading spaces: four spaces (or a tab) make indented
// code, whose text must stay in the body.
std::optional<Definition> parseDefinition(std::string_view line) {
    std::size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') ++spaces;
    if (spaces > 3) return std::nullopt;
    std::string_view rest = line.substr(spaces);
    if (!text::startsWith(rest, "[^")) return std::nullopt;
    const std::size_t close = rest.find(']', 2);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view id = rest.substr(2, close - 2);
    if (id.empty() || id.find(' ') != std::string_view::npos) return std::nullopt;
    if (close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    return Definition{std::string(id), text::trim(rest.substr(close + 2))};
}

bool opensOrClosesFence(std::string_view line) {
    const std::string_view trimmed = text::trimView(line);
    return text::startsWith(trimmed, "```") || text::startsWith(trimmed, "~~~");
}

// A definition's content as inline HTML: rendered alone, with no links resolved and no
// footnote numbering, and stripped of one outer paragraph.
std::string renderInline(std::string_view content) {
    MarkdownDocument document = MarkdownParser::parse(content);
    HTMLRenderer renderer;
    renderer.visit(document.root());
    std::string html = text::trimWhitespace(renderer.result);
    if (html.size() >= 7 && text::startsWith(html, "<p>") && text::endsWith(html, "</p>")) {
        html = html.substr(3, html.size() - 7);
    }
    return html;
}

}  // namespace

Extraction extract(std::string_view body) {
    Extraction out;
    out.body.reserve(body.size());
    bool inFence = false;
    bool firstKept = true;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = body.find('\n', start);
        const std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        bool keep = true;
        if (opensOrClosesFence(line)) {
            inFence = !inFence;
        } else if (!inFence) {
            if (std::optional<Definition> definition = parseDefinition(line)) {
                out.definitions.push_back(std::move(*definition));
                keep = false;
            }
        }
        if (keep) {
            if (!firstKept) out.body += '\n';
            out.body += line;
            firstKept = false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

Numbering numbering(const std::vector<Definition>& definitions) {
    Numbering out;
    int position = 0;
    for (const Definition& d : definitions) out.emplace(d.id, ++position);
    return out;
}

std::string renderSection(const std::vector<Definition>& definitions, const Numbering& numbering,
                          const std::set<std::string>& referenced) {
    std::string out;
    int position = 0;
    for (const Definition& d : definitions) {
        if (referenced.count(d.id) == 0) continue;
        if (out.empty()) out = "<section class=\"footnotes\">\n<hr />\n<ol>\n";
        const std::string id = HTML::escapeAttribute(d.id);
        out += "<li id=\"fn-";
        out += id;
        out += '"';
        // The item shows the number its references show, also where an earlier definition is
        // unreferenced or repeated and the list position would differ.
        ++position;
        const auto number = numbering.find(d.id);
        if (number != numbering.end() && number->second != position) {
            out += " value=\"";
            out += std::to_string(number->second);
            out += '"';
        }
        out += '>';
        out += renderInline(d.content);
        out += " <a href=\"#fnref-";
        out += id;
        out += "\" class=\"footnote-backref\">\u21A9</a></li>\n";
    }
    if (!out.empty()) out += "</ol>\n</section>\n";
    return out;
}

}  // namespace welmora::FootnoteProcessor
