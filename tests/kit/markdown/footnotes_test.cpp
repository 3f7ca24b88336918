/*
 * Tests footnotes step by step and then through the renderer. FootnoteProcessor::extract takes
 * "[^id]: text" definitions out of a body while following the block structure around them:
 * indented code, fences, list items and paragraph continuation. numbering gives each id the
 * position of its first definition. renderSection turns the definitions whose ids are referenced
 * into the footnotes section. MarkdownRenderer::render ties the steps together and turns
 * references into numbered superscript links whose ids stay unique across repeats.
 */
#include "kit/markdown/footnotes.hpp"
#include "kit/markdown/markdown_renderer.hpp"

#include <gtest/gtest.h>

namespace welmora {
namespace {

using FootnoteProcessor::Definition;
using Definitions = std::vector<Definition>;

TEST(Footnotes, ExtractsDefinitionLines) {
    // kept is the body with each definition's lines and their newlines removed, so
    // "text[^1]\n\n[^1]: The note.\n\nafter" keeps "text[^1]\n\n\nafter"; definitions are {id,
    // text} pairs in source order, the text trimmed, indented continuation lines losing the indent
    // that continues them and lazy lines keeping theirs.
    struct Case {
        const char* body;
        const char* kept;
        Definitions definitions;
    };
    // Up to three spaces may precede a definition, and the id must be non-empty, free of spaces
    // and followed straight by "]:". A continuation needs four spaces beyond the definition's own
    // indent, so after "  [^a]:" six spaces continue it, but four after a blank line do not.
    const Case cases[] = {
        {"text[^1]\n\n[^1]: The note.\n\nafter", "text[^1]\n\n\nafter", {{"1", "The note."}}},
        {"[^a]:  spaced \t\n[^b]:", "", {{"a", "spaced"}, {"b", ""}}},
        {"  [^x]: two spaces", "", {{"x", "two spaces"}}},
        {"   [^x]: three spaces", "", {{"x", "three spaces"}}},
        // Four spaces make indented code: its text stays.
        {"    [^x]: code", "    [^x]: code", {}},
        {"\t[^x]: tab", "\t[^x]: tab", {}},
        {"[^x] : space before colon", "[^x] : space before colon", {}},
        {"[^a b]: space in id", "[^a b]: space in id", {}},
        {"[^]: empty id", "[^]: empty id", {}},
        {"[^x]", "[^x]", {}},
        {"[^x: no bracket", "[^x: no bracket", {}},
        {"[x]: link reference", "[x]: link reference", {}},
        // Fences: lines inside stay. A fence closes only with its own character, at least as
        // long, with nothing after it, indented at most three spaces.
        {"```\n[^a]: in code\n```\n[^b]: out", "```\n[^a]: in code\n```", {{"b", "out"}}},
        {"~~~\n[^a]: x\n```\n[^b]: y", "~~~\n[^a]: x\n```\n[^b]: y", {}},
        {"~~~\n[^a]: x\n~~~~\n[^b]: y", "~~~\n[^a]: x\n~~~~", {{"b", "y"}}},
        {"````md\n```\n[^1]: shown as code\n```\n````\n[^2]: out", "````md\n```\n[^1]: shown as code\n```\n````", {{"2", "out"}}},
        {"```\n[^a]: x\n``` not a close\n[^b]: y\n```\n[^c]: z", "```\n[^a]: x\n``` not a close\n[^b]: y\n```", {{"c", "z"}}},
        {"```\n    ```\n[^a]: x\n   ```\n[^b]: y", "```\n    ```\n[^a]: x\n   ```", {{"b", "y"}}},
        {"    ```\n[^a]: x", "    ```", {{"a", "x"}}},
        // Inline code at the start of a paragraph opens no fence.
        {"```x``` begins a paragraph\n\n[^a]: x\n\n```\n[^b]: code\n```\n[^c]: z",
         "```x``` begins a paragraph\n\n\n```\n[^b]: code\n```", {{"a", "x"}, {"c", "z"}}},
        // In lists: a definition indented as the item's continuation is one; code in the item is not.
        {"- item[^a]\n    [^a]: explained", "- item[^a]", {{"a", "explained"}}},
        {"- item[^a]\n\n    [^a]: explained\n", "- item[^a]\n\n", {{"a", "explained"}}},
        {"10. item\n\n      [^a]: two past the content", "10. item\n", {{"a", "two past the content"}}},
        {"- a\n  - b\n\n      [^a]: nested", "- a\n  - b\n", {{"a", "nested"}}},
        {"- item\n\n        [^a]: code in the item", "- item\n\n        [^a]: code in the item", {}},
        {"- item\n\nafter\n\n    [^a]: code", "- item\n\nafter\n\n    [^a]: code", {}},
        // An indented line that continues a paragraph is no code; after a closed paragraph it is.
        {"para\n    [^a]: continues", "para", {{"a", "continues"}}},
        {"> quote\n    [^a]: continues the quote", "> quote", {{"a", "continues the quote"}}},
        {"Title\n-\n    [^a]: code after a heading", "Title\n-\n    [^a]: code after a heading", {}},
        {"1.\n\n    [^a]: code after an empty item", "1.\n\n    [^a]: code after an empty item", {}},
        // A fence in a list item ends with the item.
        {"- a\n  ```\n  [^a]: code\n  ```\n[^b]: out", "- a\n  ```\n  [^a]: code\n  ```", {{"b", "out"}}},
        {"- a\n  ```\n  code\n\nafter\n[^b]: out", "- a\n  ```\n  code\n\nafter", {{"b", "out"}}},
        {"- ```\n  [^a]: code\n  ```\n[^b]: out", "- ```\n  [^a]: code\n  ```", {{"b", "out"}}},
        {"a\n\n\nb\n", "a\n\n\nb\n", {}},
        // A definition goes on over indented lines (blank lines between them too) and over lazy
        // lines of its paragraph; a blank line, a less indented line or another block ends it.
        {"text[^1]\n\n[^1]: The note.\nafter", "text[^1]\n", {{"1", "The note.\nafter"}}},
        {"[^1]:\n    Indented paragraph.\n\nBody", "\nBody", {{"1", "Indented paragraph."}}},
        {"[^1]:\n\n    After a blank line.\nlazy\n\nBody", "\nBody", {{"1", "After a blank line.\nlazy"}}},
        {"[^2]: Two\nlazy line\n    indented\n\n    second paragraph\n\n\tthird\n\nBody",
         "\nBody", {{"2", "Two\nlazy line\nindented\n\nsecond paragraph\n\nthird"}}},
        {"[^a]: A\n        code in it\nNext", "", {{"a", "A\n    code in it\nNext"}}},
        {"[^a]: A\n[^b]: B\n  lazy", "", {{"a", "A"}, {"b", "B\n  lazy"}}},
        {"[^a]: A\n- item\n# Heading\n", "- item\n# Heading\n", {{"a", "A"}}},
        {"[^a]: A\n> quote", "> quote", {{"a", "A"}}},
        {"[^a]: A\n```\ncode\n```", "```\ncode\n```", {{"a", "A"}}},
        {"[^a]: A\n***", "***", {{"a", "A"}}},
        {"[^a]: A\n===", "===", {{"a", "A"}}},
        {"[^a]:\nnot lazy: nothing to continue", "not lazy: nothing to continue", {{"a", ""}}},
        {"[^a]: A\n\nnot indented", "\nnot indented", {{"a", "A"}}},
        {"  [^a]: two spaces\n      six continue\n\n    four do not", "\n    four do not", {{"a", "two spaces\nsix continue"}}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        // A body made only of definitions leaves an empty string, and an empty body gives an empty
        // body with no definitions.
        const FootnoteProcessor::Extraction e = FootnoteProcessor::extract(c.body);
        EXPECT_EQ(e.body, c.kept) << c.body;
        EXPECT_EQ(e.definitions, c.definitions) << c.body;
    }
}

TEST(Footnotes, NumbersByFirstDefinition) {
    const Definitions defs = {{"a", ""}, {"x", ""}, {"b", ""}, {"x", ""}, {"c", ""}};
    // Numbers are 1-based positions in the definition list, not a count of distinct ids: a gets 1,
    // x 2, b 3, the repeated x at position 4 is dropped, and c gets 5, so the numbers can have
    // gaps.
    const FootnoteProcessor::Numbering n = FootnoteProcessor::numbering(defs);
    EXPECT_EQ(n, (FootnoteProcessor::Numbering{{"a", 1}, {"x", 2}, {"b", 3}, {"c", 5}}));
}

TEST(Footnotes, Section) {
    // Numbering gives a 1, b 2 and c 3. Only a and c are referenced below, so b is left out even
    // though a's text mentions [^b], which stays literal; inline Markdown and wikilinks render,
    // raw HTML passes through and a bare & is escaped.
    const Definitions defs = {{"a", "First *one* with [[Note]] and [^b]"}, {"b", "Second"}, {"c", "Third & <b>bold</b>"}, {"a", ""}};
    const FootnoteProcessor::Numbering n = FootnoteProcessor::numbering(defs);
    // The third argument holds the referenced ids; with none, or only ids that have no definition
    // such as "zzz", the result is an empty string rather than an empty section.
    EXPECT_EQ(FootnoteProcessor::renderSection(defs, n, {}), "");
    EXPECT_EQ(FootnoteProcessor::renderSection(defs, n, {"zzz"}), "");
    // Listed in definition order, a repeated id once with its first definition; an item whose
    // list position differs from its number carries the number.
    EXPECT_EQ(FootnoteProcessor::renderSection(defs, n, {"a", "c"}),
              "<section class=\"footnotes\">\n<hr />\n<ol>\n"
              "<li id=\"fn-a\">First <em>one</em> with <a class=\"wikilink\" data-target=\"Note\" href=\"#\">Note</a> and [^b] "
              "<a href=\"#fnref-a\" class=\"footnote-backref\">\u21A9</a></li>\n"
              "<li id=\"fn-c\" value=\"3\">Third &amp; <b>bold</b> <a href=\"#fnref-c\" class=\"footnote-backref\">\u21A9</a></li>\n"
              "</ol>\n</section>\n");
    // x is numbered 1 and y 2; the second x is ignored, so "second" never appears, and y, second
    // in the list with number 2, needs no value attribute.
    const Definitions twice = {{"x", "first"}, {"y", "why"}, {"x", "second"}};
    EXPECT_EQ(FootnoteProcessor::renderSection(twice, FootnoteProcessor::numbering(twice), {"x", "y"}),
              "<section class=\"footnotes\">\n<hr />\n<ol>\n"
              "<li id=\"fn-x\">first <a href=\"#fnref-x\" class=\"footnote-backref\">\u21A9</a></li>\n"
              "<li id=\"fn-y\">why <a href=\"#fnref-y\" class=\"footnote-backref\">\u21A9</a></li>\n"
              "</ol>\n</section>\n");
    // A footnote of several blocks keeps them whole, every paragraph opened and closed, the back
    // link in the last paragraph (after the last block when that is none); ids are escaped for
    // attributes.
    struct Row {
        // content is the footnote's Markdown, and item is the expected inner HTML of its list
        // item.
        std::string content, item;
    };
    // A lone paragraph renders without a <p> wrapper, as in the sections above; an empty footnote
    // leaves only the space and the back link.
    const std::vector<Row> rows = {
        {"one\n\ntwo", "<p>one</p>\n<p>two <a href=\"#fnref-q&quot;\" class=\"footnote-backref\">\u21A9</a></p>"},
        {"one\n\n- a\n- b",
         "<p>one</p>\n<ul>\n<li><p>a</p>\n</li>\n<li><p>b</p>\n</li>\n</ul> <a href=\"#fnref-q&quot;\" class=\"footnote-backref\">\u21A9</a>"},
        {"- a\n\n  two", "<ul>\n<li><p>a</p>\n<p>two</p>\n</li>\n</ul> <a href=\"#fnref-q&quot;\" class=\"footnote-backref\">\u21A9</a>"},
        {"", " <a href=\"#fnref-q&quot;\" class=\"footnote-backref\">\u21A9</a>"},
    };
    for (const Row& row : rows) {
        // The id q" holds a quote, so it shows as q&quot; both in the item's id and in the back
        // link's href.
        const Definitions odd = {{"q\"", row.content}};
        EXPECT_EQ(FootnoteProcessor::renderSection(odd, FootnoteProcessor::numbering(odd), {"q\""}),
                  "<section class=\"footnotes\">\n<hr />\n<ol>\n<li id=\"fn-q&quot;\">" + row.item + "</li>\n</ol>\n</section>\n")
            << row.content;
    }
}

// Definitions are numbered a 1, b 2, c 3 and taken out of the body. The second reference to a gets
// the id fnref-a-2 but still points at fn-a and shows 1; [^zz] has no definition and stays text; b
// is never referenced, so it has no item and c carries value="3".
TEST(Footnotes, ThroughThePipeline) {
    const RenderedNote note = MarkdownRenderer::render("A[^a] C[^c] again[^a] none[^zz]\n\n[^a]: Alpha\n[^b]: Beta\n[^c]: Gamma [[Inside]]\n");
    EXPECT_EQ(note.bodyHTML,
              "<p>A<sup class=\"footnote-ref\" id=\"fnref-a\"><a href=\"#fn-a\">1</a></sup> "
              "C<sup class=\"footnote-ref\" id=\"fnref-c\"><a href=\"#fn-c\">3</a></sup> "
              "again<sup class=\"footnote-ref\" id=\"fnref-a-2\"><a href=\"#fn-a\">1</a></sup> none[^zz]</p>\n"
              "<section class=\"footnotes\">\n<hr />\n<ol>\n"
              "<li id=\"fn-a\">Alpha <a href=\"#fnref-a\" class=\"footnote-backref\">\u21A9</a></li>\n"
              "<li id=\"fn-c\" value=\"3\">Gamma <a class=\"wikilink\" data-target=\"Inside\" href=\"#\">Inside</a> "
              "<a href=\"#fnref-c\" class=\"footnote-backref\">\u21A9</a></li>\n</ol>\n</section>\n");
    // Wikilinks inside footnotes are not the note's.
    EXPECT_TRUE(note.wikilinks.empty());

    // Definitions without references give no section.
    EXPECT_EQ(MarkdownRenderer::render("Body\n\n[^1]: unused\n").bodyHTML, "<p>Body</p>\n");
    // An indented definition-like line is code and keeps its text.
    EXPECT_EQ(MarkdownRenderer::render("x\n\n    [^1]: code\n").bodyHTML, "<p>x</p>\n<pre><code>[^1]: code\n</code></pre>\n");
}

// A definition indented four spaces under a list item is taken out whether or not a blank line
// comes before it, and the list stays whole: in the second render "- next" is still an item of the
// same list.
TEST(Footnotes, DefinitionContinuingAListItem) {
    const std::string reference = "<sup class=\"footnote-ref\" id=\"fnref-a\"><a href=\"#fn-a\">1</a></sup>";
    const std::string section = "<section class=\"footnotes\">\n<hr />\n<ol>\n"
                                "<li id=\"fn-a\">explained <a href=\"#fnref-a\" class=\"footnote-backref\">\u21A9</a></li>\n"
                                "</ol>\n</section>\n";
    EXPECT_EQ(MarkdownRenderer::render("- item[^a]\n\n    [^a]: explained\n").bodyHTML,
              "<ul>\n<li><p>item" + reference + "</p>\n</li>\n</ul>\n" + section);
    EXPECT_EQ(MarkdownRenderer::render("- item[^a]\n    [^a]: explained\n- next\n").bodyHTML,
              "<ul>\n<li><p>item" + reference + "</p>\n</li>\n<li><p>next</p>\n</li>\n</ul>\n" + section);
}

// Later references to an id take the next free numeric suffix from 2. Because fnref-x-2 belongs to
// footnote x-2, the second and third references to x get fnref-x-3 and fnref-x-4, even though the
// x-2 reference comes later in the text. The third definition repeats x and is dropped.
TEST(Footnotes, RepeatsKeepIdsUnique) {
    const RenderedNote note = MarkdownRenderer::render("One[^x] two[^x] three[^x][^x-2]\n\n[^x]: first\n[^x-2]: other\n[^x]: again\n");
    EXPECT_EQ(note.bodyHTML,
              "<p>One<sup class=\"footnote-ref\" id=\"fnref-x\"><a href=\"#fn-x\">1</a></sup> "
              "two<sup class=\"footnote-ref\" id=\"fnref-x-3\"><a href=\"#fn-x\">1</a></sup> "
              "three<sup class=\"footnote-ref\" id=\"fnref-x-4\"><a href=\"#fn-x\">1</a></sup>"
              "<sup class=\"footnote-ref\" id=\"fnref-x-2\"><a href=\"#fn-x-2\">2</a></sup></p>\n"
              "<section class=\"footnotes\">\n<hr />\n<ol>\n"
              "<li id=\"fn-x\">first <a href=\"#fnref-x\" class=\"footnote-backref\">\u21A9</a></li>\n"
              "<li id=\"fn-x-2\">other <a href=\"#fnref-x-2\" class=\"footnote-backref\">\u21A9</a></li>\n"
              "</ol>\n</section>\n");
}

}  // namespace
}  // namespace welmora
