/*
 * Turns a note into one HTML slide deck. render strips the frontmatter, and splitSlides normalises
 * line ends, cuts the body into lines and picks one cutting rule for group. Each slide is rendered
 * as Markdown, passed through withPictures and wrapped in a section. The joined sections are then
 * scanned for signs of code highlighting, math and diagrams, and only the style sheets and scripts
 * those need are inlined from the resource bundle. navAndInitScript closes the page with one
 * handler that starts those libraries before the navigation, which reads the active mark and the
 * address fragment.
 */
#include "kit/publish/slide_deck.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/html_escape.hpp"
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/publish/site_page.hpp"
#include "kit/publish/site_rewrite.hpp"
#include "kit/support/text.hpp"

#include <algorithm>
#include <optional>

namespace welmora::SlideDeck {
namespace {

// Only the slide with the active class is displayed (as flex) and every other slide has display
// none, so toggling that class in the navigation script is what moves between slides.
constexpr std::string_view kDeckStyle =
    "<style>\n"
    "html, body.welmora-slides { margin: 0; height: 100%; }\n"
    "body.welmora-slides { font-size: clamp(1.1rem, 2.2vw, 1.7rem); }\n"
    ".slide { display: none; box-sizing: border-box; min-height: 100vh; padding: 6vh clamp(24px, 8vw, 120px); "
    "flex-direction: column; justify-content: center; max-width: none; }\n"
    ".slide.active { display: flex; }\n"
    ".slide > :first-child { margin-top: 0; }\n"
    ".slide h1 { font-size: 2.2em; }\n"
    ".slide h2 { font-size: 1.6em; }\n"
    ".slide img, .slide pre { max-width: 100%; }\n"
    ".slide-nav { position: fixed; bottom: 12px; right: 16px; font: 13px system-ui, sans-serif; "
    "color: var(--fg-secondary); opacity: 0.7; user-select: none; }\n"
    "</style>";

// Diagrams in the library's own themes, following the reader's colour scheme.
constexpr std::string_view kDeckDiagramInit =
    "if(window.mermaid){var dark=window.matchMedia('(prefers-color-scheme: dark)').matches;"
    "mermaid.initialize({startOnLoad:false,theme:dark?'dark':'default'});"
    "mermaid.run({querySelector:'.mermaid'});}";

// The deck's navigation. The current slide is the one marked "active"; show() clamps, moves the
// mark, updates the counter and keeps the slide's number in the address without adding a
// history entry, so the back button leaves the deck rather than stepping through it.
constexpr std::string_view kNavigation =
    "var slides=document.querySelectorAll('.slide');"
    "var counter=document.getElementById('slide-n');"
    "var current=0;"
    "for(var i=0;i<slides.length;i++){if(slides[i].classList.contains('active')){current=i;break;}}"
    "function show(n){"
    "if(!slides.length)return;"
    "n=Math.max(0,Math.min(slides.length-1,n));"
    "for(var i=0;i<slides.length;i++)slides[i].classList.toggle('active',i===n);"
    "current=n;"
    "if(counter)counter.textContent=String(n+1);"
    "var fragment='#'+(n+1);"
    "if(location.hash!==fragment)history.replaceState(history.state,'',fragment);"
    "}"
    "document.addEventListener('keydown',function(e){"
    "switch(e.key){"
    "case 'ArrowRight':case 'PageDown':case ' ':e.preventDefault();show(current+1);break;"
    "case 'ArrowLeft':case 'PageUp':e.preventDefault();show(current-1);break;"
    "case 'Home':show(0);break;"
    "case 'End':show(slides.length-1);break;"
    "}"
    "});"
    "document.body.addEventListener('click',function(e){"
    "var t=e.target;"
    "if(t&&t.closest&&t.closest('a'))return;"
    "show(e.clientX>window.innerWidth/2?current+1:current-1);"
    "});"
    "var wanted=location.hash.slice(1);"
    "show(/^[+-]?[0-9]+$/.test(wanted)?parseInt(wanted,10)-1:0);";

// A resource's text, or "" when it is missing, unreadable or not UTF-8.
std::string resourceText(const ResourceBundle& resources, std::string_view name) {
    std::optional<std::string> bytes = resources.asset(name);
    // A missing asset or one that fails the UTF-8 check becomes empty text, so its style or script
    // element is still written, only empty.
    if (!bytes || !text::isValidUTF8(*bytes)) return "";
    return std::move(*bytes);
}

// The line is compared after trimming, so " --- " counts as a separator but "----" and "--- x" do
// not.
bool isSeparator(std::string_view line) { return text::trimView(line) == "---"; }

// Only a level-two heading at the very start of a line counts: "### " fails because its third
// character is not a space, and an indented "  ## " fails too.
bool isHeadingStart(std::string_view line) { return line.starts_with("## "); }

}  // namespace

// Gathers lines into the current slide until the classifier ends it. flush joins the gathered
// lines with line feeds, trims the result and keeps it only when something is left, so repeated
// separators or blank stretches give no empty slide. For example, the lines "a", "---", "---", "b"
// under the separator rule give the slides "a" and "b".
std::vector<std::string> group(const std::vector<std::string_view>& lines, const Classifier& classify) {
    std::vector<std::string> slides;
    std::vector<std::string_view> current;
    auto flush = [&] {
        std::string joined;
        for (std::size_t i = 0; i < current.size(); ++i) {
            if (i > 0) joined += '\n';
            joined += current[i];
        }
        std::string slide = text::trimWhitespace(joined);
        if (!slide.empty()) slides.push_back(std::move(slide));
        current.clear();
    };
    for (std::string_view line : lines) {
        switch (classify(line)) {
        case LineRole::separator:
            flush();
            break;
        case LineRole::slideStart:
            flush();
            // A slide start flushes first and then opens the new slide with the heading line
            // itself, so the heading stays on the slide it begins.
            current.push_back(line);
            break;
        case LineRole::ordinary:
            current.push_back(line);
            break;
        }
    }
    // The last slide has no separator after it, so it is flushed here.
    flush();
    return slides;
}

std::vector<std::string> splitSlides(std::string_view body) {
    std::string normalized;
    normalized.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Drops the CR of each CRLF pair so that a "---\r\n" line still reads as "---"; a CR that
        // is not followed by LF is kept.
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
        normalized += body[i];
    }
    std::vector<std::string_view> lines;
    std::string_view rest = normalized;
    // Each line is a view into normalized, which must outlive lines. A trailing line feed yields a
    // final empty line, and an empty body yields a single empty line.
    for (;;) {
        std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }

    // Separators take precedence: when any line is "---", headings no longer start slides.
    if (std::any_of(lines.begin(), lines.end(), isSeparator)) {
        return group(lines, [](std::string_view line) { return isSeparator(line) ? LineRole::separator : LineRole::ordinary; });
    }
    if (std::any_of(lines.begin(), lines.end(), isHeadingStart)) {
        return group(lines, [](std::string_view line) { return isHeadingStart(line) ? LineRole::slideStart : LineRole::ordinary; });
    }
    // Neither rule applies, so the whole body becomes the only slide, trimmed from body itself
    // rather than normalized, or no slide when it is blank.
    std::string whole = text::trimWhitespace(body);
    if (whole.empty()) return {};
    return {std::move(whole)};
}

std::string navAndInitScript(bool highlight, bool math, bool mermaid) {
    // Everything runs inside one DOMContentLoaded handler, initialisers first, so the slide
    // elements exist when show() first runs.
    std::string script = "<script>\ndocument.addEventListener('DOMContentLoaded',function(){";
    if (highlight) script += SitePage::highlightInitializer();
    if (math) script += SitePage::mathInitializer();
    if (mermaid) script += kDeckDiagramInit;
    script += kNavigation;
    script += "});</script>";
    return script;
}

// Rewrites each src value that lies inside a tag and copies the untouched stretches of html
// between rewrites; copied records how far html has been copied into out.
std::string withPictures(const std::string& html, const PictureAddress& pictures) {
    if (!pictures) return html;
    constexpr std::string_view kSource = " src=\"";
    std::string out;
    std::size_t copied = 0;
    SiteBuilder::TagScanner tags(html);
    for (std::size_t at = html.find(kSource); at != std::string::npos; at = html.find(kSource, at + 1)) {
        // Only an attribute of an element, not text or code that reads like one.
        if (!tags.insideTag(at)) continue;
        const std::size_t start = at + kSource.size();
        const std::size_t end = html.find('"', start);
        if (end == std::string::npos) break;
        const std::string_view value = std::string_view(html).substr(start, end - start);
        // Empty and remote values stay as written, and so does any value the resolver returns
        // nothing for.
        if (value.empty() || SiteBuilder::isRemote(value)) continue;
        const std::optional<std::string> address = pictures(value);
        if (!address) continue;
        // Copies up to and including the opening quote, then appends the new address escaped for
        // an attribute. Because copied is set to end, the closing quote goes out with the next
        // stretch.
        out.append(html, copied, start - copied);
        HTML::appendEscapedAttribute(out, *address);
        copied = end;
        // The search resumes after the value, so a " src=\"" inside it is not taken for another
        // attribute.
        at = end;
    }
    // copied stays 0 only when nothing was replaced, since any replacement moves it past the first
    // quote; in that case the input is returned as it is.
    if (copied == 0) return html;
    out.append(html, copied);
    return out;
}

std::string render(std::string_view text, std::string_view title, const ResourceBundle& resources,
                   const PictureAddress& pictures) {
    // Slides are cut from the body alone, so the frontmatter never appears on any slide.
    const std::vector<std::string> slides = splitSlides(Frontmatter::split(text).body);

    std::string sections;
    for (std::size_t i = 0; i < slides.size(); ++i) {
        if (i > 0) sections += '\n';
        // Only the first section starts active, so the deck shows slide one before the script
        // runs.
        sections += i == 0 ? "<section class=\"slide active\">\n" : "<section class=\"slide\">\n";
        sections += withPictures(MarkdownRenderer::render(slides[i]).bodyHTML, pictures);
        sections += "</section>";
    }
    // The needs are read from the rendered text: any "language-" class, any dollar sign at all, or
    // a mermaid class turns on the matching assets.
    const bool highlight = sections.find("language-") != std::string::npos;
    const bool math = sections.find('$') != std::string::npos;
    const bool mermaid = sections.find("class=\"mermaid\"") != std::string::npos;

    std::string page = SitePage::headOpening(std::string(title) + " \u2014 slides");
    page += "<style>";
    page += resourceText(resources, "reader.css");
    page += "</style>";
    page += kDeckStyle;
    if (highlight) {
        // Each highlighter theme is wrapped in a prefers-color-scheme media block, so the reader's
        // colour scheme picks one of them.
        page += "<style>@media (prefers-color-scheme: light){";
        page += resourceText(resources, "hljs-light.css");
        page += "}</style><style>@media (prefers-color-scheme: dark){";
        page += resourceText(resources, "hljs-dark.css");
        page += "}</style>";
    }
    page += "\n</head>\n<body class=\"welmora-slides\">\n";
    page += sections;
    page += "\n<div class=\"slide-nav\"><span id=\"slide-n\">1</span> / ";
    // The total is at least 1, so a deck with no sections reads "1 / 1".
    page += std::to_string(std::max<std::size_t>(1, slides.size()));
    page += "</div>\n";

    auto inlineScript = [&](std::string_view name) {
        page += "<script>";
        page += resourceText(resources, name);
        page += "</script>";
    };
    // The library scripts are inlined before navAndInitScript, so their globals exist when its
    // handler runs.
    if (highlight) inlineScript("hljs.js");
    if (math) {
        inlineScript("katex.js");
        inlineScript("autorender.js");
    }
    if (mermaid) inlineScript("mermaid.js");
    page += navAndInitScript(highlight, math, mermaid);
    page += "\n</body>\n</html>";
    return page;
}

}  // namespace welmora::SlideDeck
