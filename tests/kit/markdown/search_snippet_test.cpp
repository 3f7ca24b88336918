// The search hit's snippet read as prose: the index cuts a note's Markdown anywhere, and the row
// shows its text without the marks, on one line.
#include "kit/markdown/search_snippet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using welmora::MarkdownText::snippetText;

struct SnippetCase {
    std::string snippet;
    std::string shown;
};

void expectShown(const std::vector<SnippetCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(snippetText(c.snippet), c.shown) << c.snippet;
}

TEST(SearchSnippet, MarksGoTextStays) {
    expectShown({
        {"plain words", "plain words"},
        {"# Heading\n\nbody text", "Heading body text"},
        {"### Deep\nline", "Deep line"},
        {"#tag stays #project/alpha", "#tag stays #project/alpha"},
        {"- item one\n* item two\n+ item three\n1. first\n2) second", "item one item two item three first second"},
        {"- [ ] open task\n- [x] done task", "open task done task"},
        {"> quoted\n> > twice", "quoted twice"},
        {"> [!note] Callout title\n> its body", "Callout title its body"},
        {"**bold**, *it*, __strong__, _em_, ~~gone~~, ==marked== and `code`", "bold, it, strong, em, gone, marked and code"},
        {"snake_case_name stays", "snake_case_name stays"},
        {"[a link](https://example.com/x) and ![a picture](img.png)", "a link and a picture"},
        {"[[Target]], [[Target|the alias]], [[Note#Part]] and ![[embedded.png]]",
         "Target, the alias, Note#Part and embedded.png"},
        {"a footnote[^1] here", "a footnote here"},
        {"```js\nlet x = 1;\n```", "let x = 1;"},
        {"---\ntitle: x\n---\ntext", "title: x text"},
        {"above\n\n***\n\nbelow", "above below"},
        {"| a | b |\n|---|:-:|\n| 1 | 2 |", "a b 1 2"},
        {"line<br>break <b>bold</b> 2 < 3", "line break bold 2 < 3"},
        {"\u2026middle of a\n\n\nlong   note\u2026", "\u2026middle of a long note\u2026"},
        {"", ""},
        {" \n\t \n", ""},
    });
}

// Marks inside marks, and marks that hold text of their own (a link's text, a wikilink's alias).
TEST(SearchSnippet, NestedMarksLeaveTheirText) {
    expectShown({
        {"***both***", "both"},
        {"**bold *it* bold**", "bold it bold"},
        {"_**x**_ and ~~==y==~~", "x and y"},
        {"[**bold** link](u) and [`code`](u)", "bold link and code"},
        {"[[Plan|**the** plan]]", "the plan"},
        {"[[a|b|c]]", "b c"},
        {"> - [x] **done** [[Plan|the plan]]", "done the plan"},
        {"``double `tick` code``", "double tick code"},
        {"x <span class=\"a\">y</span>", "x y"},
        {"    indented code", "indented code"},
        {"a --- b", "a --- b"},
        {"* * *\n- - -\n~~~", ""},
        {"######## seven is no heading", "######## seven is no heading"},
        {"#no space", "#no space"},
        {"1234567890. ten digits", "1234567890. ten digits"},
    });
}

// The index cuts its snippets anywhere: a mark opened and not closed goes, and a link or wikilink
// cut short keeps what there is of its text; what only looks like the start of a mark stays.
TEST(SearchSnippet, MarksCutShort) {
    expectShown({
        {"**bold without end", "bold without end"},
        {"`code without end", "code without end"},
        {"with a [link](https://x.org\u2026", "with a link\u2026"},
        {"[text](address cut", "text"},
        {"see [[Other|a li\u2026", "see a li\u2026"},
        {"see [[Oth\u2026", "see Oth\u2026"},
        {"[[", ""},
        {"[text without a close", "[text without a close"},
        {"[^1 and [!", "[^1 and [!"},
        {"<b unclosed", "<b unclosed"},
        {"a\\b, \\ and [ and ![ and < and <>", "a\\b, \\ and [ and ![ and < and <>"},
        {"1.", "1."},
        {"- ", ""},
    });
}

TEST(SearchSnippet, MathKeepsItsSymbols) {
    expectShown({
        {"area $\\int_0^1 x\\,dx$ is $\\frac{1}{2}$.", "area 0 1 x dx is 1 2."},
        {"$$E = mc^2$$\nafter", "E = mc 2 after"},
        {"costs $5 and $10, or $ 3 $", "costs $5 and $10, or $ 3 $"},
        {"cut $$\\sum_{i} a_i\u2026", "cut i a i\u2026"},
        {"$", "$"},
        {"$$", ""},
        // A display formula over lines of its own is math to its closing "$$".
        {"sum:\n$$\n\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}\n$$\nafter", "sum: i=1 n i = n(n+1) 2 after"},
        // The index may begin a snippet inside a formula: what is left of it is math too.
        {"\u20262}\\,dx = \\sqrt{\\pi}$$\n\n## Diagram\n\n```mermaid\ngraph LR;", "\u2026 2 dx = Diagram graph LR;"},
        {"\u2026{1}{2}$ of it, $x$ more", "\u2026 1 2 of it, x more"},
        {"\u2026costs 5$ or so", "\u2026costs 5$ or so"},
        {"\u2026plain text $$E = mc^2$$ after", "\u2026plain text E = mc 2 after"},
    });
}

// Only ASCII marks are taken off: every other byte passes through as it is, so text in any script
// stays whole, and bytes that are no UTF-8 are neither cut further nor joined to a mark.
TEST(SearchSnippet, BytesBeyondASCIIPassThrough) {
    expectShown({
        {"\u00e9t\u00e9 **gr\u00f6\u00dfe** \u65e5\u672c_\u8a9e", "\u00e9t\u00e9 gr\u00f6\u00dfe \u65e5\u672c_\u8a9e"},
        {"[[\u30ce\u30fc\u30c8|\u65e5\u672c\u8a9e]]", "\u65e5\u672c\u8a9e"},
        {"caf\xC3", "caf\xC3"},
        {"\xFF**x**\x80", "\xFFx\x80"},
        // Two bytes of an ellipsis are no ellipsis: no formula is taken to end here.
        {"\xE2\x80$x$", "\xE2\x80 x"},
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    });
}

// However long the snippet, all of it is read.
TEST(SearchSnippet, LongSnippetsAreReadWhole) {
    std::string snippet;
    std::string shown;
    for (int i = 0; i < 20000; ++i) {
        snippet += "- **step** " + std::to_string(i) + " of [[Plan|the plan]] and `code`\n";
        shown += (i ? " step " : "step ") + std::to_string(i) + " of the plan and code";
    }
    EXPECT_EQ(snippetText(snippet), shown);
}

}  // namespace
