#include "kit/pages/reader_page.hpp"

#include "kit/markdown/html_escape.hpp"

namespace welmora::HTMLPage {
namespace {

// On paper the page's margins frame the text: the content's own padding above and below is
// dropped, since the padding under a note that ends near a page's foot would make a blank page
// of its own.
constexpr std::string_view printRulesText =
    "/* Hide chrome + interactive affordances. */\n"
    ".site-header, .welmora-search, .reading-progress, .page-toc,\n"
    ".copy-btn, .wrap-btn, .ln-gutter, .heading-anchor, .footnote-popover { display: none !important; }\n"
    "/* Ink on paper: force the light palette and print backgrounds. */\n"
    ":root { --bg:#fff; --fg:#111; --fg-secondary:#444; --rule:#ccc; --code-bg:#f5f5f5; --code-fg:#111; "
    "--accent:#1a5fb4; --table-stripe:#fafafa; --mark:#fff3b0; }\n"
    "body { background:#fff !important; color:#111 !important; -webkit-print-color-adjust:exact; "
    "print-color-adjust:exact; }\n"
    ".welmora-content { max-width: none; padding-top: 0 !important; padding-bottom: 0 !important; }\n"
    "pre.has-ln { padding-left: 1.1rem !important; }\n"
    "/* Reveal collapsed callouts / sections / details so nothing is lost on paper. */\n"
    "details:not([open]) > *:not(summary) { display: block !important; }\n"
    "details.callout > summary.callout-title::after { display: none !important; }\n"
    ".welmora-content details:not(.callout):not(.welmora-section) > summary::before { display: none !important; }\n"
    "/* Avoid awkward page breaks. */\n"
    "pre, blockquote, figure, table, .callout, .welmora-section, .welmora-ai { break-inside: avoid; }\n"
    "h1, h2, h3, h4 { break-after: avoid; }\n"
    "img { max-width: 100% !important; }\n"
    "/* Print the URL behind external links (replacing the \u2197 glyph). */\n"
    ".welmora-content a.external::after { content: \" (\" attr(href) \")\" !important; font-size: 0.82em; "
    "color: #555; vertical-align: baseline; word-break: break-all; }";

constexpr std::string_view highlightInit =
    "if(window.hljs){document.querySelectorAll('pre code[class*=\"language-\"]').forEach(function(b){try{hljs."
    "highlightElement(b);}catch(e){}});}";
constexpr std::string_view mathInit =
    "if(window.renderMathInElement){renderMathInElement(document.body,{output:'mathml',throwOnError:false,"
    "delimiters:[{left:'$$',right:'$$',display:true},{left:'$',right:'$',display:false}]});}";
// The diagrams' colours on a light page and on a dark one.
constexpr std::string_view lightDiagramTheme =
    "{primaryColor:'#e9f4da',primaryBorderColor:'#3e9b47',primaryTextColor:'#1d1d1f',lineColor:'#5a6b5a',"
    "secondaryColor:'#f5f5f7',tertiaryColor:'#ffffff'}";
constexpr std::string_view darkDiagramTheme =
    "{primaryColor:'#2a3a2a',primaryBorderColor:'#5bb857',primaryTextColor:'#e8e8ed',lineColor:'#9aa89a',"
    "secondaryColor:'#2a2a2e',tertiaryColor:'#1c1c1e'}";

// mermaid set up with the theme variables `themeVariables` (a script expression).
std::string diagramSetup(std::string_view themeVariables) {
    std::string setup = "mermaid.initialize({startOnLoad:false,theme:'base',themeVariables:";
    setup += themeVariables;
    setup += ",fontFamily:'-apple-system,system-ui,sans-serif'});";
    return setup;
}

// The reader's diagrams follow the page's colour scheme.
std::string diagramInit() {
    std::string script = "if(window.mermaid){var dark=matchMedia('(prefers-color-scheme: dark)').matches;var tv=dark?";
    script += darkDiagramTheme;
    script += ":";
    script += lightDiagramTheme;
    script += ";";
    script += diagramSetup("tv");
    script += "mermaid.run({querySelector:'.mermaid'});}";
    return script;
}

// What a printed page does before it may be printed, as the promise window.welmoraPrintReady:
// its formulas typeset and its diagrams drawn (on paper's colours, whatever the desktop's
// scheme), every picture loaded (none waits to be scrolled to) and the fonts ready. A formula or
// diagram that fails stays as it was written; the promise settles all the same.
std::string printReadyScript(bool math, bool mermaid) {
    std::string script = "<script>window.welmoraPrintReady=(async function(){";
    if (math) {
        script += "try{";
        script += mathInit;
        script += "}catch(e){}";
    }
    if (mermaid) {
        script += "if(window.mermaid){try{";
        script += diagramSetup(lightDiagramTheme);
        script += "await mermaid.run({querySelector:'.mermaid',suppressErrors:true});}catch(e){}}";
    }
    script += "var pictures=Array.prototype.slice.call(document.images);"
              "pictures.forEach(function(p){p.loading='eager';});"
              "await Promise.all(pictures.map(function(p){return p.decode().catch(function(){});}));"
              "await document.fonts.ready;})();</script>";
    return script;
}

// A script element that loads a file of the bundle through its asset address.
std::string loadedScript(std::string_view name) {
    return "<script src=\"" + Resources::assetURL(name) + "\"></script>";
}

bool has(std::string_view body, std::string_view needle) { return body.find(needle) != std::string_view::npos; }

std::string pageTitle(const PageNote& note, std::string_view fallback) {
    if (note.frontmatter && !note.frontmatter->isEmpty()) {
        if (auto title = note.frontmatter->title()) return *title;
    }
    return std::string(fallback);
}

// Whether the body begins with a level-one heading of its own ("# Plan" as the note's first line).
bool beginsWithTitle(std::string_view body) {
    const std::size_t start = body.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && body.substr(start, 3) == "<h1" &&
           (body.size() > start + 3 && (body[start + 3] == '>' || body[start + 3] == ' '));
}

std::string metadataBar(const PageNote& note, std::string_view title) {
    std::string bar = "<header class=\"welmora-meta\">\n";
    // A note that opens with its own title heading shows that one: the page's title heading
    // would stand right above it, saying the same.
    if (!beginsWithTitle(note.bodyHTML)) {
        bar += "<h1 class=\"welmora-title\">";
        bar += HTML::escape(title);
        bar += "</h1>\n";
    }
    if (note.frontmatter) {
        auto tags = note.frontmatter->tags();
        if (!tags.empty()) {
            bar += "<div class=\"welmora-tags\">";
            for (const auto& tag : tags) {
                bar += "<a class=\"welmora-tag\" href=\"#\" data-tag=\"";
                bar += HTML::escapeAttribute(tag);
                bar += "\">#";
                bar += HTML::escape(tag);
                bar += "</a>";
            }
            bar += "</div>\n";
        }
    }
    bar += "</header>\n";
    return bar;
}

std::string initScript(bool highlight, bool math, bool mermaid) {
    std::string script = "<script>document.addEventListener('DOMContentLoaded',function(){";
    if (highlight) script += highlightInit;
    if (math) script += mathInit;
    if (mermaid) script += diagramInit();
    script += "});</script>";
    return script;
}

}  // namespace

std::string_view printRules() { return printRulesText; }

std::string wrappedPrintRules() {
    std::string css = "@media print{@page{margin:1.7cm;}";
    css += printRulesText;
    css += "}";
    return css;
}

std::string render(const PageNote& note, std::string_view fallbackTitle, const std::optional<Appearance>& appearance,
                   const ResourceBundle& resources) {
    std::string style = resources.readerCSS();
    if (appearance) style += appearance->readerCSS();
    style += wrappedPrintRules();

    const std::string title = pageTitle(note, fallbackTitle);
    const std::string_view body = note.bodyHTML;

    std::string headLinks;
    std::string scripts;
    const bool highlight = has(body, "language-");
    const bool math = has(body, "$");
    const bool mermaid = has(body, "class=\"mermaid\"");
    if (highlight) {
        headLinks += "<link rel=\"stylesheet\" media=\"(prefers-color-scheme: light)\" href=\"" +
                     Resources::assetURL("hljs-light.css") + "\">";
        headLinks += "<link rel=\"stylesheet\" media=\"(prefers-color-scheme: dark)\" href=\"" +
                     Resources::assetURL("hljs-dark.css") + "\">";
        scripts += loadedScript("hljs.js");
    }
    if (math) {
        // The math's own style sheet: the size and layout of its formulas, display ones centred
        // on lines of their own, in its fonts (served beside it).
        headLinks += "<link rel=\"stylesheet\" href=\"" + Resources::assetURL("katex.css") + "\">";
        scripts += loadedScript("katex.js");
        scripts += loadedScript("autorender.js");
    }
    if (mermaid) scripts += loadedScript("mermaid.js");
    if (highlight || math || mermaid) scripts += initScript(highlight, math, mermaid);
    if (has(body, "<pre")) {
        scripts += resources.scriptTag("code-copy.js");
        scripts += resources.scriptTag("code-enhance.js");
    }
    if (has(body, "footnote-ref")) scripts += resources.scriptTag("footnote-preview.js");
    if (has(body, "<img")) scripts += resources.scriptTag("image-lightbox.js");

    std::string page;
    page.reserve(style.size() + body.size() + scripts.size() + 1024);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<meta name=\"color-scheme\" content=\"light dark\">\n<title>";
    page += HTML::escape(title);
    page += "</title>\n<style>";
    page += style;
    page += "</style>\n";
    page += headLinks;
    page += "\n</head>\n<body>\n<main class=\"welmora-content\">\n";
    page += metadataBar(note, title);
    page += "\n";
    page += body;
    page += "\n</main>\n";
    page += scripts;
    page += "\n</body>\n</html>";
    return page;
}

std::string standalone(const PageNote& note, std::string_view fallbackTitle, bool paged,
                       const ResourceBundle& resources) {
    std::string style = resources.readerCSS();
    style += wrappedPrintRules();
    if (paged) style += printRulesText;
    const std::string title = pageTitle(note, fallbackTitle);
    const std::string_view body = note.bodyHTML;

    // A page to print typesets its formulas and draws its diagrams first, as the reader does.
    const bool math = paged && has(body, "$");
    const bool mermaid = paged && has(body, "class=\"mermaid\"");
    std::string headLinks;
    std::string scripts;
    if (math) {
        headLinks += "<link rel=\"stylesheet\" href=\"" + Resources::assetURL("katex.css") + "\">";
        scripts += loadedScript("katex.js");
        scripts += loadedScript("autorender.js");
    }
    if (mermaid) scripts += loadedScript("mermaid.js");
    if (math || mermaid || (paged && has(body, "<img"))) scripts += printReadyScript(math, mermaid);

    std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                       "<meta name=\"color-scheme\" content=\"light dark\">\n<title>";
    page += HTML::escape(title);
    page += "</title>\n<style>";
    page += style;
    page += "</style>";
    page += headLinks;
    page += "</head>\n<body><main class=\"welmora-content\">\n";
    page += metadataBar(note, title);
    page += "\n";
    page += body;
    page += "\n</main>";
    page += scripts;
    page += "</body></html>";
    return page;
}

std::string errorPage(std::string_view title, std::string_view message, const ResourceBundle& resources) {
    std::string page = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                       "<meta name=\"color-scheme\" content=\"light dark\"><style>";
    page += resources.readerCSS();
    page += "</style></head>\n<body><main class=\"welmora-content\">\n<h1 class=\"welmora-title\">";
    page += HTML::escape(title);
    page += "</h1>\n<p style=\"color:var(--callout-danger)\">";
    page += HTML::escape(message);
    page += "</p>\n</main></body></html>";
    return page;
}

}  // namespace welmora::HTMLPage
