/*
 * Checks how HTMLPage turns a note into a reader page (render), an exported or printable file
 * (standalone) and an error page. The tests use a temporary resource folder whose reader.css and
 * four inline scripts hold marker comments, so each expected page can show where those files are
 * spliced in. Each test builds a PageNote from optional parsed frontmatter and an HTML body. It
 * then compares the whole page, or checks whether substrings appear, where they sit relative to
 * head, main and body, and in what order. This shows how the title, the metadata bar, the scripts
 * and the style sheets depend on the frontmatter and on what the body contains.
 */
#include "kit/pages/reader_page.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

using welmora::Appearance;
using welmora::Frontmatter;
using welmora::PageNote;
using welmora::ResourceBundle;
using welmora::testing::TempDir;
namespace HTMLPage = welmora::HTMLPage;

namespace {

// Counts non-overlapping matches, because each search resumes after the end of the previous match.
// For example, "aaaa" holds "aa" twice, not three times.
std::size_t count(const std::string& haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + needle.size())) ++n;
    return n;
}

// A resource folder with a recognisable reader.css and the four inline scripts.
struct Bundle {
    // Declared before resources, so the folder exists before the bundle is pointed at it.
    TempDir dir;
    // Starts as a bundle with no folder, and is replaced in the constructor only once every file
    // has been written.
    ResourceBundle resources{std::nullopt};
    Bundle() {
        dir.write("reader.css", "/*reader*/");
        for (const char* name : {"code-copy.js", "code-enhance.js", "footnote-preview.js", "image-lightbox.js"}) {
            dir.write(name, std::string("/*") + name + "*/");
        }
        resources = ResourceBundle(dir.path());
    }
};

// Returns only the parsed frontmatter, which is empty for text that has none, such as the "no
// frontmatter" cases.
std::optional<Frontmatter> frontmatterOf(std::string_view text) { return Frontmatter::parse(text).frontmatter; }

}  // namespace

// With no frontmatter, the fallback name "a & b" becomes the title and is escaped to "a &amp; b"
// in both the <title> and the bar heading. A nullopt appearance adds nothing after reader.css. A
// plain paragraph brings no scripts, so an empty line sits between </main> and </body>.
TEST(ReaderPage, ExactShapeWithoutFrontmatter) {
    Bundle bundle;
    std::optional<Frontmatter> none;
    std::string page = HTMLPage::render(PageNote{none, "<p>Hi</p>"}, "a & b", std::nullopt, bundle.resources);
    EXPECT_EQ(page,
              "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
              "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
              "<meta name=\"color-scheme\" content=\"light dark\">\n<title>a &amp; b</title>\n<style>/*reader*/" +
                  HTMLPage::wrappedPrintRules() +
                  "</style>\n\n</head>\n<body>\n<main class=\"welmora-content\">\n"
                  "<header class=\"welmora-meta\">\n<h1 class=\"welmora-title\">a &amp; b</h1>\n</header>\n"
                  "\n<p>Hi</p>\n</main>\n\n</body>\n</html>");
}

// Seventeen newlines with no trailing newline means the rules span eighteen lines. The wrapped
// form puts them inside one @media print block that first sets a 1.7cm page margin.
TEST(ReaderPage, PrintRules) {
    auto rules = HTMLPage::printRules();
    EXPECT_EQ(count(std::string(rules), "\n"), 17u);
    EXPECT_TRUE(rules.starts_with("/* Hide chrome + interactive affordances. */\n.site-header,"));
    EXPECT_TRUE(rules.ends_with("word-break: break-all; }"));
    // The glyph is written as UTF-8 escape bytes and must appear in the rules byte for byte.
    EXPECT_NE(rules.find("(replacing the \xE2\x86\x97 glyph)"), std::string_view::npos);
    EXPECT_EQ(HTMLPage::wrappedPrintRules(), "@media print{@page{margin:1.7cm;}" + std::string(rules) + "}");
}

// These cases show how the title is chosen. A text title is used and escaped. A numeric title, a
// missing title and missing frontmatter all fall back to the given name "plan-2024". Each tag
// becomes a link whose data-tag attribute escapes both the quote (&quot;) and the ampersand, while
// the link text escapes only the ampersand.
TEST(ReaderPage, TitleAndMetadataBar) {
    Bundle bundle;
    const struct {
        const char* note;
        const char* title;
        const char* header;
    } cases[] = {
        {"---\ntitle: Plan\n---\nx", "<title>Plan</title>", "<h1 class=\"welmora-title\">Plan</h1>\n</header>"},
        {"---\ntitle: 2024\n---\nx", "<title>plan-2024</title>", "<h1 class=\"welmora-title\">plan-2024</h1>\n</header>"},
        {"---\nauthor: me\n---\nx", "<title>plan-2024</title>", "<h1 class=\"welmora-title\">plan-2024</h1>\n</header>"},
        {"no frontmatter", "<title>plan-2024</title>", "<h1 class=\"welmora-title\">plan-2024</h1>\n</header>"},
        {"---\ntitle: \"<b>&\"\n---\nx", "<title>&lt;b&gt;&amp;</title>", "<h1 class=\"welmora-title\">&lt;b&gt;&amp;</h1>\n</header>"},
        {"---\ntags: [alpha, \"q\\\"u&o\"]\n---\nx", "<title>plan-2024</title>",
         "<h1 class=\"welmora-title\">plan-2024</h1>\n<div class=\"welmora-tags\">"
         "<a class=\"welmora-tag\" href=\"#\" data-tag=\"alpha\">#alpha</a>"
         "<a class=\"welmora-tag\" href=\"#\" data-tag=\"q&quot;u&amp;o\">#q\"u&amp;o</a></div>\n</header>"},
    };
    for (const auto& c : cases) {
        auto fm = frontmatterOf(c.note);
        // Both render and standalone without print scripts must produce the same title and header
        // for each case.
        for (const std::string& page : {HTMLPage::render(PageNote{fm, "<p>x</p>"}, "plan-2024", std::nullopt, bundle.resources),
                                        HTMLPage::standalone(PageNote{fm, "<p>x</p>"}, "plan-2024", false, bundle.resources)}) {
            EXPECT_NE(page.find(c.title), std::string::npos) << c.note;
            EXPECT_NE(page.find(c.header), std::string::npos) << c.note << "\n" << page;
        }
    }
}

// A note that opens with its own level-one heading shows its title once: the bar keeps its tags
// and leaves out its heading. A note opening with a lower heading, or with prose, keeps both.
TEST(ReaderPage, ANoteOpeningWithItsOwnTitleShowsItOnce) {
    Bundle bundle;
    const struct {
        const char* note;
        const char* body;
        bool barHeading;
    } cases[] = {
        {"no frontmatter", "<h1 id=\"plan\">Plan</h1>\n<p>x</p>", false},
        {"no frontmatter", "\n<h1>Plan</h1>", false},
        {"---\ntitle: Other\ntags: [alpha]\n---\n# Plan", "<h1 id=\"plan\">Plan</h1>", false},
        {"no frontmatter", "<h2 id=\"plan\">Plan</h2>", true},
        {"no frontmatter", "<p>Intro</p>\n<h1>Plan</h1>", true},
        {"no frontmatter", "<h1x>odd</h1x>", true},
    };
    // The bar heading is dropped whenever the body opens with an h1, even after a leading newline
    // and even when the frontmatter title ("Other") differs from the heading. An h2, prose first,
    // or a tag such as "<h1x>" keeps the heading.
    for (const auto& c : cases) {
        auto fm = frontmatterOf(c.note);
        for (const std::string& page : {HTMLPage::render(PageNote{fm, c.body}, "Plan", std::nullopt, bundle.resources),
                                        HTMLPage::standalone(PageNote{fm, c.body}, "Plan", true, bundle.resources)}) {
            // The welmora-title class only appears on the bar heading, so its presence stands for
            // the heading being shown.
            EXPECT_EQ(page.find("class=\"welmora-title\"") != std::string::npos, c.barHeading) << c.body;
            EXPECT_NE(page.find("<title>"), std::string::npos) << "the page keeps its title: " << c.body;
            // When the heading is dropped, any tags from the frontmatter must still be shown in
            // the bar.
            if (fm && !fm->tags().empty()) {
                EXPECT_NE(page.find("data-tag=\"alpha\""), std::string::npos) << c.body;
            }
        }
    }
}

// A page to print loads what typesets its formulas and draws its diagrams, and says through its
// promise when these, its pictures and its fonts are done; an HTML file carries no scripts.
TEST(ReaderPage, APageToPrintDrawsItsMathAndDiagramsFirst) {
    Bundle bundle;
    std::optional<Frontmatter> none;
    const std::string katex = "<script src=\"welmora-asset://assets/katex.js\"></script>"
                              "<script src=\"welmora-asset://assets/autorender.js\"></script>";
    const std::string mermaid = "<script src=\"welmora-asset://assets/mermaid.js\"></script>";
    const std::string sheet = "<link rel=\"stylesheet\" href=\"welmora-asset://assets/katex.css\">";
    // A '$' asks for math and class "mermaid" asks for diagrams. A lazy image alone adds no
    // scripts, yet still needs the ready promise so that printing waits for it.
    const struct {
        const char* body;
        bool math, diagram, ready;
    } cases[] = {
        {"<p>plain</p>", false, false, false},
        {"<p>$x$</p>", true, false, true},
        {"<pre class=\"mermaid\">graph</pre>", false, true, true},
        {"<p><img src=\"a.png\" loading=\"lazy\"></p>", false, false, true},
        {"<p>$x$</p><pre class=\"mermaid\">graph</pre>", true, true, true},
    };
    for (const auto& c : cases) {
        const std::string pdf = HTMLPage::standalone(PageNote{none, c.body}, "t", true, bundle.resources);
        EXPECT_EQ(pdf.find(katex) != std::string::npos, c.math) << c.body;
        // The math sheet counts only if it sits before </head>.
        EXPECT_EQ(pdf.find(sheet) != std::string::npos && pdf.find(sheet) < pdf.find("</head>"), c.math) << c.body;
        EXPECT_EQ(pdf.find(mermaid) != std::string::npos, c.diagram) << c.body;
        // The promise is looked for after the note. Later searches start from it, so only the
        // promise's own code counts.
        const std::size_t ready = pdf.find("window.welmoraPrintReady=");
        EXPECT_EQ(ready != std::string::npos, c.ready) << c.body;
        if (ready != std::string::npos) {
            EXPECT_GT(ready, pdf.find("</main>")) << "after the note: " << c.body;
            EXPECT_EQ(pdf.find("renderMathInElement(", ready) != std::string::npos, c.math) << c.body;
            // Diagrams on paper take the light colours, whatever the desktop's scheme.
            EXPECT_EQ(pdf.find("await mermaid.run(", ready) != std::string::npos, c.diagram) << c.body;
            // No colour-scheme query may follow the promise, so diagrams are drawn with their
            // light colours. Lazy images are switched to eager so they load before printing.
            EXPECT_EQ(pdf.find("prefers-color-scheme", ready), std::string::npos) << c.body;
            EXPECT_NE(pdf.find("p.loading='eager'", ready), std::string::npos) << c.body;
        }
        // The non-print export must carry neither scripts nor the math sheet, even when its body
        // holds math or diagrams.
        const std::string html = HTMLPage::standalone(PageNote{none, c.body}, "t", false, bundle.resources);
        EXPECT_EQ(html.find("<script"), std::string::npos) << c.body;
        EXPECT_EQ(html.find(sheet), std::string::npos) << c.body;
    }
    // On paper the page's margins frame the text: the content adds no space above or below.
    EXPECT_NE(HTMLPage::printRules().find(".welmora-content { max-width: none; padding-top: 0 !important; "
                                          "padding-bottom: 0 !important; }"),
              std::string_view::npos);
}

// Checks which scripts follow </main> for each kind of body content, and in what order.
TEST(ReaderPage, ScriptsFollowTheBody) {
    Bundle bundle;
    std::optional<Frontmatter> none;
    const std::string hljs = "<script src=\"welmora-asset://assets/hljs.js\"></script>";
    const std::string katex = "<script src=\"welmora-asset://assets/katex.js\"></script>"
                              "<script src=\"welmora-asset://assets/autorender.js\"></script>";
    const std::string mermaid = "<script src=\"welmora-asset://assets/mermaid.js\"></script>";
    const std::string links = "<link rel=\"stylesheet\" media=\"(prefers-color-scheme: light)\" "
                              "href=\"welmora-asset://assets/hljs-light.css\"><link rel=\"stylesheet\" "
                              "media=\"(prefers-color-scheme: dark)\" href=\"welmora-asset://assets/hljs-dark.css\">";
    const std::string code = "<script>\n/*code-copy.js*/</script><script>\n/*code-enhance.js*/</script>";
    const std::string footnote = "<script>\n/*footnote-preview.js*/</script>";
    const std::string lightbox = "<script>\n/*image-lightbox.js*/</script>";
    const struct {
        const char* body;
        std::string scripts;  // everything between "</main>\n" and "\n</body>"
        bool headLinks;
    } cases[] = {
        {"<p>plain</p>", "", false},
        {"<p>costs $5</p>", katex + "<script>document.addEventListener('DOMContentLoaded',function(){if(window.renderMathInElement)", false},
        {"<pre><code class=\"language-js\">x</code></pre>", hljs + "<script>document.addEventListener('DOMContentLoaded',function(){if(window.hljs)", true},
        {"<pre class=\"mermaid\">graph</pre>", mermaid + "<script>document.addEventListener('DOMContentLoaded',function(){if(window.mermaid)", false},
        {"<pre><code>x</code></pre>", code, false},
        {"<sup class=\"footnote-ref\">1</sup>", footnote, false},
        {"<img src=\"a.png\">", lightbox, false},
        {"<img src=\"a.png\"><sup class=\"footnote-ref\"></sup><pre>", code + footnote + lightbox, false},
    };
    for (const auto& c : cases) {
        std::string page = HTMLPage::render(PageNote{none, c.body}, "t", std::nullopt, bundle.resources);
        // Adding 8 skips the length of "</main>\n", so the slice starts right after the note.
        auto start = page.find("</main>\n") + 8;
        auto end = page.rfind("\n</body>");
        std::string scripts = page.substr(start, end - start);
        // Only the start of the slice is compared, because the rest of the initialiser script is
        // not spelled out in the cases.
        EXPECT_TRUE(scripts.starts_with(c.scripts)) << c.body << "\n" << scripts;
        EXPECT_EQ(page.find(links) != std::string::npos, c.headLinks) << c.body;
        // Math brings its own style sheet into the head, from the asset scheme.
        const bool math = std::string(c.body).find('$') != std::string::npos;
        const std::size_t mathSheet = page.find("<link rel=\"stylesheet\" href=\"welmora-asset://assets/katex.css\">");
        EXPECT_EQ(mathSheet != std::string::npos, math) << c.body;
        if (math) {
            EXPECT_LT(mathSheet, page.find("</head>")) << c.body;
        }
        // An initialiser is expected exactly when the body has math, a language class or a mermaid
        // block, and never for plain code, footnotes or images.
        bool init = std::string(c.body).find_first_of("$") != std::string::npos ||
                    std::string(c.body).find("language-") != std::string::npos ||
                    std::string(c.body).find("class=\"mermaid\"") != std::string::npos;
        EXPECT_EQ(scripts.find("DOMContentLoaded") != std::string::npos, init) << c.body;
    }
    // All three at once: one init script holding the three parts in order.
    std::string page = HTMLPage::render(PageNote{none, "<code class=\"language-x\">$</code><div class=\"mermaid\">"},
                                        "t", std::nullopt, bundle.resources);
    // Highlighting, math and diagrams together still produce a single DOMContentLoaded listener.
    EXPECT_EQ(count(page, "DOMContentLoaded"), 1u);
    auto h = page.find("if(window.hljs)"), m = page.find("if(window.renderMathInElement)"),
         d = page.find("if(window.mermaid)");
    EXPECT_LT(h, m);
    EXPECT_LT(m, d);
    // The shared initialiser ends by running mermaid on every .mermaid element, which closes the
    // listener and the script.
    EXPECT_NE(page.find("mermaid.run({querySelector:'.mermaid'});}});</script>"), std::string::npos);
}

// The sepia appearance's CSS is placed between reader.css and the wrapped print rules, all inside
// the same style element.
TEST(ReaderPage, AppearanceAndMissingResources) {
    Bundle bundle;
    std::optional<Frontmatter> none;
    Appearance sepia;
    sepia.theme = Appearance::Theme::sepia;
    std::string page = HTMLPage::render(PageNote{none, "<p>x</p>"}, "t", sepia, bundle.resources);
    EXPECT_NE(page.find("<style>/*reader*/" + sepia.readerCSS() + HTMLPage::wrappedPrintRules() + "</style>"),
              std::string::npos);

    // With no bundle, the style element holds only the print rules. Code and images then add no
    // script tags, since scriptTag answers empty.
    ResourceBundle missing(std::nullopt);
    page = HTMLPage::render(PageNote{none, "<pre><img>"}, "t", std::nullopt, missing);
    EXPECT_NE(page.find("<style>" + HTMLPage::wrappedPrintRules() + "</style>"), std::string::npos);
    EXPECT_NE(page.find("</main>\n\n</body>"), std::string::npos);  // missing scripts leave nothing
}

// The non-print export has a compact head: no viewport meta, and fewer line breaks between tags
// than render. The frontmatter title "Doc" is used instead of the name "f", and neither '$' nor
// "<pre>" brings scripts.
TEST(ReaderPage, StandaloneAndErrorPages) {
    Bundle bundle;
    auto fm = frontmatterOf("---\ntitle: Doc\n---\n");
    const std::string rules(HTMLPage::printRules());
    std::string html = HTMLPage::standalone(PageNote{fm, "<p>$ <pre>x</pre></p>"}, "f", false, bundle.resources);
    EXPECT_EQ(html, "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                    "<meta name=\"color-scheme\" content=\"light dark\">\n<title>Doc</title>\n<style>/*reader*/" +
                        HTMLPage::wrappedPrintRules() +
                        "</style></head>\n<body><main class=\"welmora-content\">\n<header class=\"welmora-meta\">\n"
                        "<h1 class=\"welmora-title\">Doc</h1>\n</header>\n\n<p>$ <pre>x</pre></p>\n</main></body></html>");
    // Without print mode, the rules appear only once, inside the @media print wrapper.
    EXPECT_EQ(count(html, rules), 1u);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    std::string pdf = HTMLPage::standalone(PageNote{fm, "<p>x</p>"}, "f", true, bundle.resources);
    // The print page carries the rules a second time, outside any media query and right after the
    // wrapper. Under CSS rules that copy applies whatever the medium.
    EXPECT_EQ(count(pdf, rules), 2u);
    EXPECT_NE(pdf.find(HTMLPage::wrappedPrintRules() + rules + "</style>"), std::string::npos);

    // The error page escapes both the title and the message. It uses reader.css with no print
    // rules and colours the message through a CSS variable.
    EXPECT_EQ(HTMLPage::errorPage("Could not read <a>", "No such file & more", bundle.resources),
              "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">\n"
              "<meta name=\"color-scheme\" content=\"light dark\"><style>/*reader*/</style></head>\n"
              "<body><main class=\"welmora-content\">\n<h1 class=\"welmora-title\">Could not read &lt;a&gt;</h1>\n"
              "<p style=\"color:var(--callout-danger)\">No such file &amp; more</p>\n</main></body></html>");
}
