// The slide deck: how a note is cut into slides, and the page a deck is (its sections, counter,
// styles and the scripts inlined for what the slides hold).
#include "kit/publish/slide_deck.hpp"

#include "kit/markdown/markdown_renderer.hpp"
#include "kit/publish/site_page.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace welmora::SlideDeck {
namespace {

using welmora::testing::TempDir;
using Slides = std::vector<std::string>;

// Counts non-overlapping matches, because each search resumes after the end of the previous match:
// "aaaa" holds "aa" twice, and "aaa" holds it only once.
std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The rule ladder: lines of exactly three dashes, with any spaces or tabs around them, cut first.
// Only when no such line exists do "## " headings at the line start open slides, with any text
// before the first heading as its own slide. Failing both, the whole body is one slide. Slides are
// trimmed, and empty ones are dropped.
TEST(SlideDeckCutting, SeparatorsThenHeadingsThenTheWholeBody) {
    // One row per case: a label for failure messages, the body, and the slides it must produce, in
    // order.
    const struct {
        const char* name;
        std::string body;
        Slides slides;
    } cases[] = {
        {"separator lines, one indented", "One\n---\nTwo\n  ---\nThree", {"One", "Two", "Three"}},
        {"spaces and tabs around a separator", "One\n \t--- \t\nTwo", {"One", "Two"}},
        {"four dashes cut nothing", "One\n----\nTwo", {"One\n----\nTwo"}},
        {"other rules cut nothing", "One\n***\nTwo\n- - -\nThree", {"One\n***\nTwo\n- - -\nThree"}},
        {"headings start slides; the introduction is one",
         "Intro\n## First\nA\n## Second\nB",
         {"Intro", "## First\nA", "## Second\nB"}},
        {"a separator wins over headings",
         "Intro\n## First\nA\n---\n## Second\nB",
         {"Intro\n## First\nA", "## Second\nB"}},
        {"only second-level headings at the line start cut",
         "A\n### Third\nB\n##No space\n ## Indented\n# First",
         {"A\n### Third\nB\n##No space\n ## Indented\n# First"}},
        {"no empty slides from runs or ends", "---\nOne\n---\n---\n\n---\nTwo\n---", {"One", "Two"}},
        {"code fences are not respected", "```\na\n---\nb\n```", {"```\na", "b\n```"}},
        {"headings inside fences cut too", "```\n## x\n```", {"```", "## x\n```"}},
        {"CRLF lines cut like LF lines", "One\r\n---\r\nTwo\r\n", {"One", "Two"}},
        {"slides are trimmed of white space and line breaks", "\n  One  \n\n---\n\n\tTwo\n", {"One", "Two"}},
        {"no rule: the whole body, trimmed", "\n  Just text\r\nand more \n", {"Just text\r\nand more"}},
        {"empty body", "", {}},
        {"white space only", " \n\t\r\n ", {}},
        {"only separators", "---\n---", {}},
    };
    // The case's name goes into the failure output, so a mismatch points at its row.
    for (const auto& c : cases) {
        EXPECT_EQ(splitSlides(c.body), c.slides) << c.name;
    }
}

// Tests group() apart from the real line rules. A separator closes the current slide and is itself
// dropped. A slide start closes the current slide and opens the next one with that line. Ordinary
// lines join with "\n", and groups that are only white space disappear, as the row {" ", "", "s",
// "\t"} shows.
TEST(SlideDeckCutting, GroupFlushesOnSeparatorsAndSlideStarts) {
    // A classifier by first letter: "s" separates, "h" starts a slide, anything else joins.
    const Classifier byLetter = [](std::string_view line) {
        // The separator test comes first, so a line beginning with "s" never reaches the
        // slide-start check.
        if (line.starts_with("s")) return LineRole::separator;
        if (line.starts_with("h")) return LineRole::slideStart;
        return LineRole::ordinary;
    };
    const struct {
        std::vector<std::string_view> lines;
        Slides slides;
    } cases[] = {
        {{"a", "b", "s", "c"}, {"a\nb", "c"}},
        {{"a", "h1", "b", "h2"}, {"a", "h1\nb", "h2"}},
        {{"s", "s", "a", "s"}, {"a"}},
        {{"h1", "h2"}, {"h1", "h2"}},
        {{" ", "", "s", "\t"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        // Worked row: {"a","h1","b","h2"}. "a" collects alone, "h1" flushes it and starts "h1",
        // "b" joins to make "h1\nb", and "h2" flushes that and starts "h2".
        Slides got = group(c.lines, byLetter);
        // Labels the case by its first line, or by a placeholder when the list is empty.
        EXPECT_EQ(got, c.slides) << (c.lines.empty() ? "(no lines)" : std::string(c.lines.front()));
    }
}

// A bundle whose assets are short markers, so a page shows which ones it inlined and in which
// order.
class SlideDeckPage : public ::testing::Test {
protected:
    SlideDeckPage() {
        for (const char* name : {"reader.css", "hljs-light.css", "hljs-dark.css", "hljs.js", "katex.js", "autorender.js",
                                 "mermaid.js"}) {
            dir_.write(name, std::string("/*") + name + "*/");
        }
    }
    // Renders with the fixture's marker bundle; the title defaults to "Talk".
    std::string deck(std::string_view text, std::string_view title = "Talk") const {
        return render(text, title, bundle_);
    }

    TempDir dir_;
    // bundle_ is built before the constructor body writes the markers, and a later test rewrites
    // or deletes them. These tests therefore expect the bundle to read the files when a page
    // renders.
    ResourceBundle bundle_{dir_.path()};
};

// The deck's own style element: the one after the reader's style sheet. What its rules do is
// checked in a browser (slide_deck_browser_test.cpp); here only where the page places it.
std::string deckStyle(const std::string& page) {
    const std::size_t start = page.find("<style>\n");
    const std::size_t end = page.find("</style>", start);
    // A visible sentinel instead of a throw, so an expectation that uses it simply fails with
    // readable output.
    if (start == std::string::npos || end == std::string::npos) return "(no deck style)";
    // Adding 8, the length of "</style>", keeps the closing tag in the returned text.
    return page.substr(start, end + 8 - start);
}

// The deck style is taken from an empty deck, which pins it as independent of the slides. The
// frontmatter's "title: Hidden" is stripped, and the title argument is used instead. That title is
// HTML-escaped and gets " — slides" appended. With no code, math or diagram, all three initializer
// flags are false.
TEST_F(SlideDeckPage, WholePageOfAPlainDeck) {
    const std::string expected =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"color-scheme\" content=\"light dark\">\n"
        "<title>Q&amp;A &lt;live&gt; \u2014 slides</title>\n"
        "<style>/*reader.css*/</style>" +
        deckStyle(deck("")) +
        "\n</head>\n<body class=\"welmora-slides\">\n"
        "<section class=\"slide active\">\n<p>Hello</p>\n</section>\n"
        "<section class=\"slide\">\n<h2 id=\"two\">Two</h2>\n</section>"
        "\n<div class=\"slide-nav\"><span id=\"slide-n\">1</span> / 2</div>\n" +
        navAndInitScript(false, false, false) + "\n</body>\n</html>";
    // Two slides: "Hello" before the separator and "## Two" after it, hence "1 / 2" in the
    // counter.
    EXPECT_EQ(deck("---\ntitle: Hidden\n---\nHello\n\n---\n\n## Two\n", "Q&A <live>"), expected);
}

TEST_F(SlideDeckPage, SectionsAreTheRenderedSlidesAndOnlyTheFirstIsActive) {
    const std::string page = deck("# One\n\n---\n\nTwo *b*\n\n---\n\n- three\n");
    // Exactly one section carries "active": the first of the three.
    EXPECT_EQ(count(page, "<section class=\"slide active\">"), 1u);
    EXPECT_EQ(count(page, "<section class=\"slide\">"), 2u);
    // Each section's HTML equals the renderer's output for that slide's text alone. The sections
    // are joined directly to "</section>", and the counter follows the last one.
    const std::string expected = "<section class=\"slide active\">\n" + MarkdownRenderer::render("# One").bodyHTML +
                                 "</section>\n<section class=\"slide\">\n" + MarkdownRenderer::render("Two *b*").bodyHTML +
                                 "</section>\n<section class=\"slide\">\n" + MarkdownRenderer::render("- three").bodyHTML +
                                 "</section>\n<div class=\"slide-nav\"><span id=\"slide-n\">1</span> / 3</div>";
    EXPECT_NE(page.find(expected), std::string::npos) << page;
}

// A text that yields no slides still gets a counter reading "1 / 1", never "1 / 0". Where the
// sections would be, only an empty line remains.
TEST_F(SlideDeckPage, ADeckWithoutSlidesCountsOne) {
    for (const char* text : {"", "   \n\n", "---\ntitle: Only frontmatter\n---\n", "---\n---\n---\n"}) {
        const std::string page = deck(text);
        EXPECT_EQ(count(page, "<section"), 0u) << text;
        EXPECT_NE(page.find("<body class=\"welmora-slides\">\n\n<div class=\"slide-nav\"><span id=\"slide-n\">1</span> / 1</div>"),
                  std::string::npos)
            << text;
    }
}

// Per case, the extra styles must sit between the deck style and "</head>". The extra scripts must
// sit between the nav "</div>" and the navigation script. When several are needed, the order is
// highlighter, math, diagram.
TEST_F(SlideDeckPage, InlinesOnlyTheAssetsTheSlidesNeedInOrder) {
    const std::string hljsStyles =
        "<style>@media (prefers-color-scheme: light){/*hljs-light.css*/}</style>"
        "<style>@media (prefers-color-scheme: dark){/*hljs-dark.css*/}</style>";
    const std::string hljs = "<script>/*hljs.js*/</script>";
    // Math needs both scripts, katex first. A single "$" anywhere in the slides is enough to pull
    // them in, as "It costs $5." shows.
    const std::string math = "<script>/*katex.js*/</script><script>/*autorender.js*/</script>";
    const std::string mermaid = "<script>/*mermaid.js*/</script>";
    const struct {
        const char* name;
        std::string text;
        std::string styles;   // after the deck style
        std::string scripts;  // before the navigation script
        // The initializer flags expected for this case, which go to navAndInitScript().
        bool highlight, math, mermaid;
    } cases[] = {
        {"plain text", "Just words", "", "", false, false, false},
        {"code", "```js\nlet a;\n```", hljsStyles, hljs, true, false, false},
        {"code without a language", "```\nplain\n```", "", "", false, false, false},
        {"one dollar sign", "It costs $5.", "", math, false, true, false},
        {"display math", "$$x^2$$", "", math, false, true, false},
        {"a diagram", "```mermaid\ngraph TD; A-->B\n```", "", mermaid, false, false, true},
        {"everything, across slides", "```py\nx\n```\n\n---\n\n$x$\n\n---\n\n```mermaid\ngraph TD; A\n```", hljsStyles,
         hljs + math + mermaid, true, true, true},
        {"a dollar sign only in the frontmatter", "---\nprice: $5\n---\nNo money here", "", "", false, false, false},
    };
    for (const auto& c : cases) {
        const std::string page = deck(c.text);
        // Placement of the styles: reader sheet, deck style, the case's styles, then the end of
        // the head.
        EXPECT_NE(page.find("<style>/*reader.css*/</style>" + deckStyle(page) + c.styles + "\n</head>"), std::string::npos)
            << c.name << "\n" << page;
        // The page must end with exactly this run, which fixes the order of the scripts and rules
        // out any stray extras.
        EXPECT_TRUE(page.ends_with("</div>\n" + c.scripts + navAndInitScript(c.highlight, c.math, c.mermaid) +
                                   "\n</body>\n</html>"))
            << c.name << "\n" << page;
    }
}

// Two kinds of broken bundle. An asset made of invalid UTF-8 bytes is inlined as empty. A deleted
// one is also empty. In both cases the surrounding tag is still written.
TEST_F(SlideDeckPage, MissingOrNonUTF8AssetsAreEmpty) {
    dir_.write("hljs.js", std::string("\xff\xfe bad", 6));
    std::filesystem::remove(dir_ / "reader.css");
    const std::string page = deck("```js\nx\n```");
    EXPECT_NE(page.find("<style></style>" + deckStyle(page)), std::string::npos) << page;
    EXPECT_NE(page.find("</div>\n<script></script>" + navAndInitScript(true, false, false)), std::string::npos) << page;

    // A bundle with no folder at all still emits both highlighter media wrappers, with empty
    // bodies.
    const std::string bare = render("```js\nx\n```", "T", ResourceBundle(std::nullopt));
    EXPECT_NE(bare.find("<style></style>" + deckStyle(bare) +
                        "<style>@media (prefers-color-scheme: light){}</style><style>@media (prefers-color-scheme: dark){}</style>"),
              std::string::npos);
}

// Since each slide is rendered separately, a footnote reference on one slide stays literal text if
// its definition sits on another.
TEST_F(SlideDeckPage, EachSlideIsRenderedOnItsOwn) {
    // A footnote defined on one slide is no target for a reference on another.
    const std::string page = deck("One\n\n[^a]: the note\n\n---\n\nTwo[^a]\n");
    EXPECT_NE(page.find("<section class=\"slide\">\n<p>Two[^a]</p>\n</section>"), std::string::npos) << page;
    EXPECT_EQ(page.find("href=\"#fn-a\""), std::string::npos);

    // A footnote on its own slide gets that slide's numbered footnote section.
    const std::string own = deck("A[^x]\n\n[^x]: first\n\n---\n\nB[^y]\n\n[^y]: second\n");
    // Two slides each with their own footnote give two footnote sections, each numbered from 1.
    EXPECT_EQ(count(own, "<section class=\"footnotes\">"), 2u) << own;
    EXPECT_EQ(count(own, ">1</a></sup>"), 2u) << own;

    // Wikilinks render as they do without a vault.
    const std::string linked = deck("See [[Other note]].");
    // A wikilink renders exactly as the plain renderer renders it, with no resolution against
    // other notes.
    EXPECT_NE(linked.find(MarkdownRenderer::render("See [[Other note]].").bodyHTML), std::string::npos);
}

// The local src values of the slides' elements go to the picture hook, and what it gives is put
// in their place, escaped; web and data: addresses, values it leaves, and text that merely
// reads like an attribute stay as they are.
TEST(SlideDeckPictures, LocalSourcesOfElementsTakeTheirAddresses) {
    // Records every src the hook is asked about. This shows that web and data: addresses are never
    // offered, and only real elements are.
    std::vector<std::string> asked;
    const PictureAddress pictures = [&](std::string_view src) -> std::optional<std::string> {
        asked.emplace_back(src);
        // Returning nothing leaves that element's src untouched.
        if (src == "missing.png") return std::nullopt;
        // The answer deliberately contains quotes, which must come back escaped as &quot;.
        return "data:image/png;base64,\"" + std::string(src) + "\"";
    };
    const std::string html =
        "<p><img src=\"a.png\" alt=\"a\" /> <img src=\"https://x.org/b.png\" /> <img src=\"data:image/png;base64,AA\" /> "
        "<img src=\"missing.png\" /> <img class=\"wikilink-embed\" src=\"John&#39;s.png\" alt=\"x\" /></p>\n"
        "<pre><code>&lt;img src=\"code.png\"&gt;</code></pre>\n<p>plain src=\"text.png\" words</p>\n";
    // The hook receives the attribute text as written ("John&#39;s.png"). Its answer is escaped
    // again, so "&" becomes "&amp;". The escaped <img> inside the code block and the plain "src="
    // text are not treated as elements.
    const std::string expected =
        "<p><img src=\"data:image/png;base64,&quot;a.png&quot;\" alt=\"a\" /> <img src=\"https://x.org/b.png\" /> "
        "<img src=\"data:image/png;base64,AA\" /> <img src=\"missing.png\" /> <img class=\"wikilink-embed\" "
        "src=\"data:image/png;base64,&quot;John&amp;#39;s.png&quot;\" alt=\"x\" /></p>\n"
        "<pre><code>&lt;img src=\"code.png\"&gt;</code></pre>\n<p>plain src=\"text.png\" words</p>\n";
    EXPECT_EQ(withPictures(html, pictures), expected);
    EXPECT_EQ(asked, (std::vector<std::string>{"a.png", "missing.png", "John&#39;s.png"}));
    // With an empty hook, the HTML passes through unchanged.
    EXPECT_EQ(withPictures(html, {}), html);

    // Through render: every slide's pictures.
    const std::string deck = render("![[a.png]]\n\n---\n\n![b](b.png)\n", "T", ResourceBundle(fs::path("/nonexistent")), pictures);
    EXPECT_NE(deck.find("src=\"data:image/png;base64,&quot;a.png&quot;\""), std::string::npos) << deck;
    EXPECT_NE(deck.find("src=\"data:image/png;base64,&quot;b.png&quot;\""), std::string::npos) << deck;
}

// For each flag combination: the script is wrapped in a DOMContentLoaded handler, contains exactly
// the initializers asked for, and sets up navigation only after them.
TEST(SlideDeckScript, InitializesWhatIsAskedForThenNavigates) {
    const std::string highlight(SitePage::highlightInitializer());
    const std::string math(SitePage::mathInitializer());
    const struct {
        bool highlight, math, mermaid;
    } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {false, false, true}, {true, true, true}};
    for (const auto& c : cases) {
        const std::string script = navAndInitScript(c.highlight, c.math, c.mermaid);
        // The first 200 characters of the script label any failure inside this iteration.
        SCOPED_TRACE(script.substr(0, 200));
        EXPECT_TRUE(script.starts_with("<script>\ndocument.addEventListener('DOMContentLoaded',function(){"));
        EXPECT_TRUE(script.ends_with("});</script>"));
        EXPECT_EQ(script.find(highlight) != std::string::npos, c.highlight);
        EXPECT_EQ(script.find(math) != std::string::npos, c.math);
        EXPECT_EQ(script.find("mermaid.initialize") != std::string::npos, c.mermaid);
        // The deck's diagrams use the library's own themes, not the site's colours.
        EXPECT_EQ(script.find("themeVariables"), std::string::npos);
        // Initializers run before the navigation is set up.
        const std::size_t navigation = script.find("querySelectorAll('.slide')");
        ASSERT_NE(navigation, std::string::npos);
        // An initializer that is absent passes. One that is present must appear before the slide
        // query.
        for (const std::string& part : {highlight, math, std::string("mermaid.initialize")}) {
            const std::size_t at = script.find(part);
            EXPECT_TRUE(at == std::string::npos || at < navigation) << part;
        }
    }
}

}  // namespace
}  // namespace welmora::SlideDeck
