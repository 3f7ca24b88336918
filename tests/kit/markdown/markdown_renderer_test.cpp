#include "kit/markdown/enhance_plan.hpp"
#include "kit/markdown/markdown_renderer.hpp"

#include <gtest/gtest.h>


namespace welmora {
namespace {

std::vector<std::string> targets(const RenderedNote& note) {
    std::vector<std::string> out;
    for (const Wikilink& w : note.wikilinks) out.push_back(w.target);
    return out;
}

TEST(MarkdownRenderer, FrontmatterAndBody) {
    const RenderedNote plain = MarkdownRenderer::render("# Hi\n");
    EXPECT_FALSE(plain.frontmatter);
    EXPECT_EQ(plain.bodyHTML, "<h1 id=\"hi\">Hi</h1>\n");

    const RenderedNote empty = MarkdownRenderer::render("---\n---\nBody");
    ASSERT_TRUE(empty.frontmatter);
    EXPECT_EQ(empty.frontmatter->raw, "");
    EXPECT_TRUE(empty.frontmatter->values.empty());
    EXPECT_EQ(empty.bodyHTML, "<p>Body</p>\n");

    const RenderedNote only = MarkdownRenderer::render("---\ntitle: T\n---\n");
    ASSERT_TRUE(only.frontmatter);
    EXPECT_EQ(only.frontmatter->raw, "title: T");
    ASSERT_EQ(only.frontmatter->values.size(), 1u);
    EXPECT_EQ(only.frontmatter->values[0].first, "title");
    EXPECT_EQ(only.bodyHTML, "");
    EXPECT_TRUE(only.wikilinks.empty());

    // The "---" lines never turn a YAML line into a setext heading.
    EXPECT_EQ(MarkdownRenderer::render("---\na: b\n---\n# H\n").bodyHTML, "<h1 id=\"h\">H</h1>\n");

    // A byte order mark before the block hides neither the block nor a first-line footnote.
    const RenderedNote marked = MarkdownRenderer::render("\xEF\xBB\xBF---\ntitle: T\n---\n# H\n");
    ASSERT_TRUE(marked.frontmatter);
    EXPECT_EQ(marked.frontmatter->title(), "T");
    EXPECT_EQ(marked.bodyHTML, "<h1 id=\"h\">H</h1>\n");
    EXPECT_NE(MarkdownRenderer::render("\xEF\xBB\xBF[^1]: note\n\nx[^1]\n").bodyHTML.find("<li id=\"fn-1\">note "), std::string::npos);
}

TEST(MarkdownRenderer, LineEndings) {
    // With frontmatter the body is rendered from its line-feed form; without, CR LF is a line ending.
    EXPECT_EQ(MarkdownRenderer::render("---\r\na: 1\r\n---\r\nx\r\ny\r\n").bodyHTML, "<p>x\ny</p>\n");
    EXPECT_EQ(MarkdownRenderer::render("x\r\ny[^1]\r\n\r\n[^1]: n\r\n").bodyHTML,
              "<p>x\ny<sup class=\"footnote-ref\" id=\"fnref-1\"><a href=\"#fn-1\">1</a></sup></p>\n"
              "<section class=\"footnotes\">\n<hr />\n<ol>\n<li id=\"fn-1\">n <a href=\"#fnref-1\" class=\"footnote-backref\">\u21A9</a></li>\n"
              "</ol>\n</section>\n");
}

TEST(MarkdownRenderer, WikilinksInDocumentOrder) {
    const RenderedNote note = MarkdownRenderer::render(
        "[[A]] and [[A]]\n\n`[[code]]`\n\n```\n[[fenced]]\n```\n\n> ![[B.png]]\n\n| [[C]] |\n|---|\n\n[[Don't Panic]] [[a--b]]");
    // Targets as typed, whatever the parser's smart punctuation made of the text around them.
    EXPECT_EQ(targets(note), (std::vector<std::string>{"A", "A", "B.png", "C", "Don't Panic", "a--b"}));
}

// Runs of quotation marks that the parser would take seconds over render as its smart
// punctuation would have them: the first mark opens, every later one closes.
// The reader links a wikilink to the file it names as typed, and shows its text escaped.
TEST(MarkdownRenderer, WikilinksHoldingMarkupNameTheirFileAsTyped) {
    std::vector<std::string> asked;
    const RenderedNote note = MarkdownRenderer::render("[[lt<gt>]] and [[amp&amp;x|a &amp; b]]", [&](const Wikilink& link) {
        asked.push_back(link.target);
        return true;
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"lt<gt>", "amp&amp;x"}));
    EXPECT_EQ(note.bodyHTML, "<p><a class=\"wikilink\" data-target=\"lt&lt;gt&gt;\" href=\"#\">lt&lt;gt&gt;</a> and "
                             "<a class=\"wikilink\" data-target=\"amp&amp;amp;x\" href=\"#\">a &amp;amp; b</a></p>\n");
}

// The parser tells no position for a paragraph whose last line became the header of the table
// after it, and counts its lines from 0: what it names is read as typed all the same, at the
// lines where it stands, wherever in the note that is.
TEST(MarkdownRenderer, AParagraphBeforeATableIsReadAsTyped) {
    for (const std::string before : {"", "First line #first--x [[Don't panic]]\n\n"}) {
        const std::string note = before + "Intro #tag--x and [[Don't panic]]\nits last line\n| a | b |\n|---|---|\n| c | d |\n";
        const RenderedNote rendered = MarkdownRenderer::render(note);
        SCOPED_TRACE(note);
        ASSERT_FALSE(rendered.wikilinks.empty());
        EXPECT_EQ(rendered.wikilinks.back().target, "Don't panic");
        EXPECT_NE(rendered.bodyHTML.find("data-tag=\"tag--x\" href=\"#\">#tag--x</a> and"), std::string::npos);
    }
}

TEST(MarkdownRenderer, LongRunsOfQuotationMarks) {
    auto repeat = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    struct Case {
        std::string markdown;
        std::string html;
    };
    const Case cases[] = {
        {repeat("'", 80000), "<p>\u2018" + repeat("\u2019", 79999) + "</p>\n"},
        {repeat("\"", 80000), "<p>\u201c" + repeat("\u201d", 79999) + "</p>\n"},
        {repeat("'a", 40000), "<p>\u2018a" + repeat("\u2019a", 39999) + "</p>\n"},
        {"\"Hi\" -- it's ... [[Don't]]\n\n" + repeat("'", 80000),
         "<p>\u201cHi\u201d \u2013 it\u2019s \u2026 <a class=\"wikilink\" data-target=\"Don&#39;t\" href=\"#\">Don't</a></p>\n<p>\u2018" +
             repeat("\u2019", 79999) + "</p>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.markdown.substr(0, 40));
        EXPECT_EQ(MarkdownRenderer::render(c.markdown).bodyHTML, c.html);
    }
}

TEST(MarkdownRenderer, CallbacksReachTheRenderer) {
    const auto resolve = [](const Wikilink& w) { return w.target == "Yes"; };
    EXPECT_EQ(MarkdownRenderer::render("[[Yes]] [[No]]", resolve).bodyHTML,
              "<p><a class=\"wikilink\" data-target=\"Yes\" href=\"#\">Yes</a> <a class=\"wikilink unresolved\" data-target=\"No\" href=\"#\">No</a></p>\n");
    const auto url = [](const Wikilink& w) -> std::optional<std::string> { return w.target + ".html"; };
    EXPECT_EQ(MarkdownRenderer::render("[[Yes]]", resolve, url).bodyHTML, "<p><a class=\"wikilink\" href=\"Yes.html\">Yes</a></p>\n");
}

TEST(MarkdownRenderer, EnhancedPipeline) {
    const std::string text = "---\ntitle: T\n---\nIntro[^n] [[L]]\n\n## A\n\nx\n\n## B\n\ny\n\n[^n]: note\n";
    EnhancePlan plan;
    plan.sections.push_back({"b", "About B", {}, true});
    const RenderedNote note = MarkdownRenderer::renderEnhanced(text, EnhanceOptions(2, true, true), &plan);
    ASSERT_TRUE(note.frontmatter);
    EXPECT_EQ(targets(note), (std::vector<std::string>{"L"}));
    EXPECT_EQ(note.bodyHTML,
              "<div class=\"welmora-enhanced\">\n"
              "<nav class=\"welmora-toc\" aria-label=\"Contents\">\n<div class=\"welmora-toc-title\">Contents</div>\n<ul>\n"
              "<li class=\"toc-l2\"><a href=\"#a\">A</a></li>\n<li class=\"toc-l2\"><a href=\"#b\">B</a></li>\n</ul>\n</nav>\n"
              "<p>Intro<sup class=\"footnote-ref\" id=\"fnref-n\"><a href=\"#fn-n\">1</a></sup> <a class=\"wikilink\" data-target=\"L\" href=\"#\">L</a></p>\n"
              "<details class=\"welmora-section\" id=\"a\" open>\n<summary class=\"welmora-section-head\"><h2 class=\"welmora-section-title\">A</h2></summary>\n"
              "<div class=\"welmora-section-body\">\n<p>x</p>\n</div>\n</details>\n"
              "<details class=\"welmora-section\" id=\"b\">\n<summary class=\"welmora-section-head\"><h2 class=\"welmora-section-title\">B</h2>"
              "<span class=\"welmora-section-teaser\">About B</span></summary>\n<div class=\"welmora-section-body\">\n"
              "<div class=\"welmora-ai\"><div class=\"welmora-ai-label\">\u2728 AI summary</div><p>About B</p></div>\n"
              "<p>y</p>\n</div>\n</details>\n</div>\n"
              "<section class=\"footnotes\">\n<hr />\n<ol>\n<li id=\"fn-n\">note <a href=\"#fnref-n\" class=\"footnote-backref\">\u21A9</a></li>\n</ol>\n</section>\n");
}

}  // namespace
}  // namespace welmora
