// The page of one published note: head, heading with tag chips and publication line, and the
// scripts chosen by what the body holds.
#include "kit/publish/note_page.hpp"

#include "kit/markdown/markdown_renderer.hpp"
#include "kit/pages/reader_page.hpp"
#include "kit/publish/site_page.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace welmora::SitePage {
namespace {

using welmora::testing::TempDir;

// Returns only the parsed frontmatter, discarding the rest of the parse result.
std::optional<Frontmatter> frontmatterOf(std::string_view note) { return Frontmatter::parse(note).frontmatter; }

// The part of `page` from `from` up to (not including) the next `to` after it.
std::string between(const std::string& page, std::string_view from, std::string_view to) {
    const std::size_t start = page.find(from);
    // A missing start returns a readable marker, so a failing EXPECT_EQ shows what was absent.
    if (start == std::string::npos) return "(missing " + std::string(from) + ")";
    // The search for `to` starts after `from`, so a `to` inside `from` is skipped; a missing `to`
    // returns the rest of the page.
    const std::size_t end = page.find(to, start + from.size());
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A bundle whose page scripts are one-line markers, so a page shows which ones it embeds.
class NotePageTest : public ::testing::Test {
protected:
    NotePageTest() {
        for (const char* name : {"code-copy.js", "code-enhance.js", "footnote-preview.js", "wikilink-preview.js",
                                 "image-lightbox.js", "reading-aids.js"}) {
            dir_.write(name, std::string("/*") + name + "*/\n");
        }
    }

    // `fm` is taken by reference because input.frontmatter points into it, and it stays alive for
    // the whole notePage call; an empty optional gives a null pointer.
    std::string page(std::string_view body, const std::optional<Frontmatter>& fm = std::nullopt,
                     std::optional<std::string> baseURL = std::nullopt) const {
        NotePageInput input;
        input.frontmatter = fm ? &*fm : nullptr;
        input.bodyHTML = body;
        // The title and site name carry '&' and '<' so that each test also checks escaping.
        input.title = "T & <U>";
        // Already percent-encoded; the page must copy it as is into og:url.
        input.pageAddress = "notes_My%20Note.html";
        input.collapsedText = "Collapsed text.";
        input.siteName = "Site & Co";
        input.baseURL = std::move(baseURL);
        input.contact = "me@x.org";
        return notePage(input, bundle_);
    }

    TempDir dir_;
    // Built after dir_ but before the constructor body writes the scripts, yet the pages still
    // show their contents.
    ResourceBundle bundle_{dir_.path()};
};

// Checks the head's order: opening with the escaped title, reader.css, the listing style, the
// reading style, the print rules, the favicons, then the og meta; then the body frame from skip
// link to the closing tags.
TEST_F(NotePageTest, PageFrameInOrder) {
    const std::string text = page("<p>Hello</p>");
    const std::string expected =
        headOpening("T & <U> — Site & Co") + "<link rel=\"stylesheet\" href=\"assets/reader.css\">" +
        std::string(listingStyle());
    ASSERT_TRUE(text.starts_with(expected));
    EXPECT_NE(text.find("<title>T &amp; &lt;U&gt; — Site &amp; Co</title>\n"), std::string::npos);
    const std::string afterListing = text.substr(expected.size());
    EXPECT_TRUE(afterListing.starts_with("<style>\n.skip-link {"));
    EXPECT_NE(afterListing.find("</style><style>" + HTMLPage::wrappedPrintRules() + "</style>" +
                                std::string(faviconLinks()) + "<meta property=\"og:type\""),
              std::string::npos);
    // Even a one-line body gives "~1 min read", and with no frontmatter it is the whole
    // publication line.
    EXPECT_NE(text.find("<meta name=\"twitter:card\" content=\"summary\">\n</head>\n<body>\n"
                        "<a class=\"skip-link\" href=\"#main\">Skip to content</a>\n"
                        "<div class=\"reading-progress\" aria-hidden=\"true\"></div>\n" +
                        siteHeader("Site & Co") +
                        "\n<main id=\"main\" class=\"welmora-content\">\n<header class=\"welmora-meta\">"
                        "<h1 class=\"welmora-title\">T &amp; &lt;U&gt;</h1><div class=\"welmora-pubmeta\">~1 min read"
                        "</div></header>\n<p>Hello</p>\n</main>\n" +
                        footer(std::string("me@x.org")) +
                        "\n<script src=\"assets/welmora-search.js\" defer></script><script>\n/*reading-aids.js*/\n"
                        "</script>\n</body>\n</html>"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("</script>\n</body>\n</html>"));
}

TEST_F(NotePageTest, ReadingStyleRules) {
    const std::string text = page("");
    // Looks only inside the first reading-style block, so a rule found in some other style block
    // does not count.
    const std::string style = between(text, "<style>\n.skip-link", "</style>");
    for (const char* rule :
         {".skip-link { position: absolute; left: -9999px; top: 0; z-index: 50;", ".skip-link:focus { left: 0; }",
          ".welmora-pubmeta { font-size: 0.85rem; color: var(--fg-secondary); margin-top: 0.35rem; }",
          ".heading-anchor:hover { opacity: 1; color: var(--accent); }", ".page-toc { display: none; }",
          "@media (min-width: 1200px)", ".page-toc li.toc-h3 a { padding-left: 1.5rem; font-size: 0.82rem; }",
          ".wikilink-popover .wl-title { font-weight: 600; margin-bottom: 0.3rem; }",
          "@media (prefers-reduced-motion: reduce) { .reading-progress { transition: none; } }"}) {
        EXPECT_NE(style.find(rule), std::string::npos) << rule;
    }
}

// Pieces are joined with " · " in the order author, date, updated, reading time; "updated" is left
// out when its text equals the date, "modified" stands in for it, and dates that do not parse are
// shown as written, escaped.
TEST_F(NotePageTest, PublicationLine) {
    struct Row {
        std::string note, line;
    };
    const std::vector<Row> rows = {
        {"", "~1 min read"},
        {"---\ntitle: x\n---\n", "~1 min read"},
        // Dates are shown as the frontmatter readers display them.
        {"---\ndate: 2024-05-01\nupdated: 2024-05-01\n---\n", "May 1, 2024 · ~1 min read"},
        {"---\ndate: 2024-05-01\nupdated: 2024-06-01\n---\n", "May 1, 2024 · updated Jun 1, 2024 · ~1 min read"},
        {"---\nupdated: 2024-06-01\n---\n", "updated Jun 1, 2024 · ~1 min read"},
        {"---\nmodified: 2024-06-01\n---\n", "updated Jun 1, 2024 · ~1 min read"},
        {"---\ndate: spring\nupdated: spring\n---\n", "spring · ~1 min read"},
        {"---\ndate: spring\nupdated: <later>\n---\n", "spring · updated &lt;later&gt; · ~1 min read"},
        {"---\nauthor: Ann <&> Bo\ndate: spring\n---\n", "Ann &lt;&amp;&gt; Bo · spring · ~1 min read"},
    };
    for (const Row& row : rows) {
        const std::string text = page("", frontmatterOf(row.note));
        EXPECT_EQ(between(text, "<div class=\"welmora-pubmeta\">", "</div>"),
                  "<div class=\"welmora-pubmeta\">" + row.line)
            << row.note;
    }
}

// With no tags or an empty list there is no chip block; a chip shows the tag with one leading '#',
// and data-tag holds it lowercased without '#': '#Project/Alpha' gives "project/alpha".
TEST_F(NotePageTest, TagChipsShowTheTagAsWrittenAndCarryItsNormalForm) {
    struct Row {
        std::string note, chips;
    };
    const std::vector<Row> rows = {
        {"", "(missing <div class=\"welmora-tags\">)"},
        {"---\ntags: []\n---\n", "(missing <div class=\"welmora-tags\">)"},
        {"---\ntags: ['#Project/Alpha', draft]\n---\n",
         "<div class=\"welmora-tags\"><a class=\"welmora-tag\" data-tag=\"project/alpha\" href=\"#\">#Project/Alpha</a>"
         "<a class=\"welmora-tag\" data-tag=\"draft\" href=\"#\">#draft</a>"},
        {"---\ntags: ['a\"<b>']\n---\n",
         "<div class=\"welmora-tags\"><a class=\"welmora-tag\" data-tag=\"a&quot;&lt;b&gt;\" href=\"#\">#a\"&lt;b&gt;</a>"},
    };
    for (const Row& row : rows) {
        const std::string text = page("", frontmatterOf(row.note));
        EXPECT_EQ(between(text, "<div class=\"welmora-tags\">", "</div>"), row.chips) << row.note;
    }
}

TEST_F(NotePageTest, DescriptionAndAddress) {
    struct Row {
        std::string note;
        std::optional<std::string> baseURL;
        std::vector<std::string> present, absent;
    };
    const std::vector<Row> rows = {
        {"", std::nullopt, {"<meta name=\"description\" content=\"Collapsed text.\">"}, {"og:url"}},
        {"---\ndescription: Own <words>\n---\n",
         std::string("https://x.org/"),
         {"<meta name=\"description\" content=\"Own &lt;words&gt;\">",
          "<meta property=\"og:url\" content=\"https://x.org/notes_My%20Note.html\">",
          "<meta property=\"og:image\" content=\"https://x.org/assets/apple-touch-icon.png\">"},
         {"Collapsed text."}},
        {"---\nsummary: Short\n---\n", std::nullopt, {"<meta name=\"description\" content=\"Short\">"}, {}},
        {"---\ntitle: x\n---\n", std::nullopt, {"<meta name=\"description\" content=\"Collapsed text.\">"}, {}},
    };
    for (const Row& row : rows) {
        const std::string text = page("", frontmatterOf(row.note), row.baseURL);
        for (const auto& part : row.present) EXPECT_NE(text.find(part), std::string::npos) << row.note << part;
        for (const auto& part : row.absent) EXPECT_EQ(text.find(part), std::string::npos) << row.note << part;
    }
}

TEST_F(NotePageTest, DescriptionIsCutTo155Characters) {
    // Each é is two bytes in UTF-8, so this is 164 bytes; the cut counts characters, keeping 150
    // 'a' and 5 'é' for 155.
    const std::string collapsed = std::string(150, 'a') + "ééééééé";  // 157 characters
    NotePageInput input;
    input.collapsedText = collapsed;
    input.siteName = "S";
    // All other input fields keep their defaults, so only the description and site name matter
    // here.
    const std::string text = notePage(input, bundle_);
    EXPECT_NE(text.find("<meta name=\"description\" content=\"" + std::string(150, 'a') + "ééééé\">"),
              std::string::npos);
    // An empty note has no description at all.
    input.collapsedText = "";
    EXPECT_EQ(notePage(input, bundle_).find("name=\"description\""), std::string::npos);
}

// Only dropcap: yes adds the class; "no" and a missing key both leave it out.
TEST_F(NotePageTest, DropCap) {
    struct Row {
        std::string note, main;
    };
    const std::vector<Row> rows = {
        {"", "<main id=\"main\" class=\"welmora-content\">"},
        {"---\ndropcap: yes\n---\n", "<main id=\"main\" class=\"welmora-content dropcap\">"},
        {"---\ndropcap: no\n---\n", "<main id=\"main\" class=\"welmora-content\">"},
    };
    for (const Row& row : rows) {
        EXPECT_NE(page("", frontmatterOf(row.note)).find(row.main), std::string::npos) << row.note;
    }
}

// The search script always comes first and the reading aids always last; between them the body's
// markers add scripts: a language- code class, a dollar sign (one is enough), a mermaid div, a
// footnote-ref, a resolved wikilink link, an image.
TEST_F(NotePageTest, ScriptsFollowTheBody) {
    const std::string search = "<script src=\"assets/welmora-search.js\" defer></script>";
    const std::string hljs = "<script src=\"assets/hljs.js\"></script>";
    const std::string math = "<script src=\"assets/katex.js\"></script><script src=\"assets/autorender.js\"></script>";
    const std::string mermaid = "<script src=\"assets/mermaid.js\"></script>";
    auto embedded = [](const char* name) { return std::string("<script>\n/*") + name + "*/\n</script>"; };
    const std::string aids = embedded("reading-aids.js");
    struct Row {
        std::string body, scripts;
    };
    const std::vector<Row> rows = {
        {"<p>plain</p>", search + aids},
        {"<pre><code class=\"language-cpp\">x</code></pre>",
         search + hljs + initScript(true, false, false) + embedded("code-copy.js") + embedded("code-enhance.js") +
             aids},
        {"<p>costs $5</p>", search + math + initScript(false, true, false) + aids},
        {"<div class=\"mermaid\">graph</div>", search + mermaid + initScript(false, false, true) + aids},
        {"<p>a<sup class=\"footnote-ref\">1</sup></p>", search + embedded("footnote-preview.js") + aids},
        {"<a class=\"wikilink\" href=\"b.html\">b</a>", search + embedded("wikilink-preview.js") + aids},
        {"<span class=\"wikilink unresolved\">b</span>", search + aids},
        {"<img src=\"assets/a.png\">", search + embedded("image-lightbox.js") + aids},
    };
    for (const Row& row : rows) {
        const std::string text = page(row.body);
        // 10 is the length of "</footer>\n", so the tail starts right after the footer.
        const std::string tail = text.substr(text.rfind("</footer>\n") + 10);
        EXPECT_EQ(tail, row.scripts + "\n</body>\n</html>") << row.body;
    }

    // Highlighting also links its two style sheets in the head; without code there are none.
    const std::string code = page("<pre><code class=\"language-js\">1</code></pre>");
    EXPECT_NE(code.find("<link rel=\"stylesheet\" media=\"(prefers-color-scheme: light)\" href=\"assets/hljs-light.css\">"
                        "<link rel=\"stylesheet\" media=\"(prefers-color-scheme: dark)\" href=\"assets/hljs-dark.css\">"
                        "\n</head>"),
              std::string::npos);
    // A paragraph alone links no highlighting style sheets.
    EXPECT_EQ(page("<p>x</p>").find("hljs-light.css"), std::string::npos);
}

// The script opens the details that contains the element named by the decoded hash and scrolls to
// it, both on load and on every hash change; a page with no section gets no such script.
TEST_F(NotePageTest, SectionsGetTheOpenTargetScript) {
    const std::string text = page("<details class=\"welmora-section\" open><summary>A</summary></details>");
    const std::string script = between(text, "<script>(function(){", "</script>");
    for (const char* part : {"decodeURIComponent(location.hash.slice(1))", "closest('details')", ".open=true",
                             "scrollIntoView()", "addEventListener('DOMContentLoaded'", "addEventListener('hashchange'"}) {
        EXPECT_NE(script.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(page("<p>x</p>").find("(function(){"), std::string::npos);
}

// Without a bundle every embedded script is left out, and the tail keeps only the linked search
// script.
TEST_F(NotePageTest, MissingBundleLeavesEmbeddedScriptsOut) {
    NotePageInput input;
    input.bodyHTML = "<pre>x</pre><img src=\"a.png\">";
    input.siteName = "S";
    const std::string text = notePage(input, ResourceBundle(std::nullopt));
    EXPECT_TRUE(text.ends_with("</footer>\n<script src=\"assets/welmora-search.js\" defer></script>\n</body>\n</html>"));
}

// Runs of whitespace, including CR LF, tabs, no-break space, em space and line separator, become
// one space and the ends are trimmed; Markdown marks are kept.
TEST(SiteText, CollapseWhitespaceAndCut) {
    struct Row {
        std::string text, collapsed;
    };
    const std::vector<Row> rows = {
        {"", ""},
        {" \n\t ", ""},
        {"# Title\n\nSome *text*\r\n  here. ", "# Title Some *text* here."},
        {"a\u00A0\u2003b\u2028c", "a b c"},
    };
    for (const Row& row : rows) EXPECT_EQ(collapseWhitespace(row.text), row.collapsed) << row.text;
    // A limit above the length returns the text unchanged.
    EXPECT_EQ(firstCharacters("abc", 5), "abc");
    EXPECT_EQ(firstCharacters("abc", 2), "ab");
    // Two characters here are four code points, because each 'e' keeps its combining accent.
    EXPECT_EQ(firstCharacters("e\u0301e\u0301e", 2), "e\u0301e\u0301");  // a letter and its accent stay together
}

}  // namespace
}  // namespace welmora::SitePage
