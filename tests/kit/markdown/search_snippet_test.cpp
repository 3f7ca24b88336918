// The search hit's snippet read as prose: the index cuts a note's Markdown anywhere, and the row
// shows its text without the marks, on one line.
#include "kit/markdown/search_snippet.hpp"
#include "kit/support/text.hpp"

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
         "Target, the alias, Note and embedded.png"},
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

// A wikilink reads as the reader shows it (the scanner's one rule: the alias, else the target,
// else the heading or the block id), and what the scanner takes for no link stays as it stands.
TEST(SearchSnippet, WikilinksReadAsTheReaderShowsThem) {
    expectShown({
        {"see [[Note#Section]] here", "see Note here"},
        {"[[Note#Section|Shown]] and [[Note#^block]]", "Shown and Note"},
        {"[[#Intro]] and [[#^b1]]", "Intro and b1"},
        {"![[Diagram.png]] and ![[Other note#Part]]", "Diagram.png and Other note"},
        {"[[ Spaced | alias ]] and [[Note|]]", "alias and Note"},
        {"[[a [[b]] c]]", "[[a b c]]"},
        {"[[]] and [[ ]] and [[#]]", "[[]] and [[ ]] and [[#]]"},
        {"cut [[Note#Sec\u2026", "cut Note"},
    });
}

// Footnotes read as the reader shows them: a reference is a raised number, which a snippet leaves
// out; a definition is taken out of the body and listed after it, so its line reads as its text,
// where references stay as written, as the reader leaves them there. The index may cut either:
// a reference cut by the snippet's end goes, and a definition whose marker the snippet begins
// inside shows its text after the ellipsis. Brackets the renderer takes for no reference (a space
// or a "[" in the id) stay as text.
TEST(SearchSnippet, FootnotesReadAsTheReaderShowsThem) {
    expectShown({
        // A definition after the body, the note's last lines.
        {"\u2026at the end of the note.\n\n[^1]: Footnote one text.", "\u2026at the end of the note. Footnote one text."},
        {"[^0]: Footnote 0 text.\n[^1\u2026", "Footnote 0 text. \u2026"},
        {"\u20260]: Footnote 0 text.\n[^1]: Footnote 1 text\u2026", "\u2026Footnote 0 text. Footnote 1 text\u2026"},
        {"\u2026note]: Footnote text.", "\u2026Footnote text."},
        {"  [^note-2]: *Emphasis* and [[Target|a link]] in it.", "Emphasis and a link in it."},
        {"[^1]:\n[^2]: ", ""},
        // References in the body.
        {"a claim[^1] and another[^note-2], then more.", "a claim and another, then more."},
        {"as shown[^lon\u2026", "as shown\u2026"},
        {"**bold[^1]** and *it[^2]*, [[Note]][^3]", "bold and it, Note"},
        // A definition that goes on over an indented line, and one whose text holds the match.
        {"[^1]: The first line\n    goes on here.\n\nThe body again.", "The first line goes on here. The body again."},
        {"\u2026with the match inside.\n[^2]: Next one\u2026", "\u2026with the match inside. Next one\u2026"},
        // A reference in a footnote's text stays as written, as the reader leaves it there.
        {"[^1]: See [^2] too.", "See [^2] too."},
        // No reference, no definition: the renderer's rules.
        {"[^ not one] and [^a b] and [^]", "[^ not one] and [^a b] and [^]"},
        {"[^1 and [!", "[^1 and [!"},
        {"> [^1]: in a quote", ": in a quote"},
        {"text [^1] : spaced colon", "text : spaced colon"},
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
        {"area $\\int_0^1 x\\,dx$ is $\\frac{1}{2}$.", "area \u222b\u2080\u00b9 x dx is 1/2."},
        {"$$E = mc^2$$\nafter", "E = mc\u00b2 after"},
        {"costs $5 and $10, or $ 3 $", "costs $5 and $10, or $ 3 $"},
        {"cut $$\\sum_{i} a_i\u2026", "cut \u2211\u1d62 a\u1d62\u2026"},
        {"$", "$"},
        {"$$", ""},
        // A display formula over lines of its own is math to its closing "$$".
        {"sum:\n$$\n\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}\n$$\nafter", "sum: \u2211\u1d62\u208c\u2081\u207f i = n(n+1)/2 after"},
        // The index may begin a snippet inside a formula: what is left of it is math too.
        {"\u20262}\\,dx = \\sqrt{\\pi}$$\n\n## Diagram\n\n```mermaid\ngraph LR;", "\u2026 2 dx = \u221a\u03c0 Diagram graph LR;"},
        {"\u2026{1}{2}$ of it, $x$ more", "\u2026 1 2 of it, x more"},
        {"\u2026costs 5$ or so", "\u2026costs 5$ or so"},
        {"\u2026plain text $$E = mc^2$$ after", "\u2026plain text E = mc\u00b2 after"},
        // The example vault's formulas, whole and cut inside the inline one: the signs the reader
        // draws, the exponents raised, and no stray "$" of the formula cut.
        {"Euler's identity inline: $e^{i\\pi}+1=0$, and a display formula:\n\n$$\\int_{-\\infty}^{\\infty} e^{-x^2}\\,dx = \\sqrt{\\pi}$$",
         "Euler's identity inline: e^(i\u03c0)+1=0, and a display formula: \u222b_(-\u221e)^\u221e e\u207b\u02e3\u00b2 dx = \u221a\u03c0"},
        {"\u20261=0$, and a display formula:\n\n$$\\int_{-\\infty}^{\\infty} e^{-x^2}\\,dx = \\sqrt{\\pi}$$",
         "\u2026 1=0, and a display formula: \u222b_(-\u221e)^\u221e e\u207b\u02e3\u00b2 dx = \u221a\u03c0"},
        {"\u2026a+b$ is the sum", "\u2026 a+b is the sum"},
        // Commands and their arguments, as their signs; what has no sign of its own goes.
        {"$\\alpha \\le \\beta \\ne \\gamma \\to \\infty$", "\u03b1 \u2264 \u03b2 \u2260 \u03b3 \u2192 \u221e"},
        {"$\\frac{a+b}{2} \\cdot \\sqrt[3]{x} \\times \\sqrt{x+1}$", "(a+b)/2 \u00b7 \u00b3\u221ax \u00d7 \u221a(x+1)"},
        {"$\\mathbb{R}^n \\text{ for all } x \\in \\mathbf{N}$", "\u211d\u207f for all x \u2208 N"},
        {"$\\left( x \\right. \\quad \\sin x \\unknowncommand y$", "( x sin x y"},
        {"$x_{10}^{q}$", "x\u2081\u2080^q"},
        // A backslash takes the character after it along, the whole of it however many bytes.
        {"area $a\\\u00e9b$ here", "area a b here"},
        {"cut $$x \\\u2026", "cut x"},
    });
}

// Only ASCII marks are taken off: every other byte passes through as it is, so text in any script
// stays whole, and bytes that are no UTF-8 are neither cut further nor joined to a mark (math's
// backslash, which takes a whole character along, is in MathKeepsItsSymbols).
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

// The shape of what a row shows, for every cut of a note the index could make (both ends cut,
// with its ellipses): one line, one space between words, none at the ends, UTF-8 still UTF-8,
// and none of the marks that go wherever they stand.
TEST(SearchSnippet, EveryCutReadsAsOneLineOfText) {
    const std::string note =
        "---\ntitle: Plan\ntags: [work]\n---\n# The **plan** for *2024*\n\n"
        "> [!warning] Mind the `deadline`\n> It is ~~soon~~ ==now==.\n\n"
        "- [ ] ask [[People/Ann|Ann]] about ![[chart.png]]\n- [x] read [the paper](https://x.org/p?a=1)\n"
        "1. Gr\u00f6\u00dfe \u65e5\u672c\u8a9e #tag/sub\n\n"
        "| a | b |\n|---|:-:|\n| <b>1</b> | $x^2$ |\n\n"
        "```python\nprint('hi')\n```\n\n$$\n\\frac{a}{b}\n$$\n\nA note[^1].\n\n[^1]: The note.\n";
    ASSERT_TRUE(welmora::text::isValidUTF8(note));
    auto isBoundary = [&](std::size_t at) { return at >= note.size() || (static_cast<unsigned char>(note[at]) & 0xC0) != 0x80; };
    const std::string ellipsis = "\u2026";
    for (std::size_t length : {8u, 40u, 160u}) {
        for (std::size_t from = 0; from < note.size(); ++from) {
            std::size_t to = std::min(from + length, note.size());
            if (!isBoundary(from)) continue;
            while (!isBoundary(to)) ++to;
            const std::string snippet = (from > 0 ? ellipsis : "") + note.substr(from, to - from) +
                                        (to < note.size() ? ellipsis : "");
            const std::string shown = snippetText(snippet);
            SCOPED_TRACE(snippet);
            EXPECT_TRUE(welmora::text::isValidUTF8(shown)) << shown;
            EXPECT_EQ(shown.find_first_of("\n\r\t\f\v"), std::string::npos) << shown;
            EXPECT_EQ(shown.find("  "), std::string::npos) << shown;
            EXPECT_FALSE(shown.starts_with(' ') || shown.ends_with(' ')) << shown;
            for (std::string_view mark : {"**", "`", "~~", "==", "$$", "| "}) {
                EXPECT_EQ(shown.find(mark), std::string::npos) << mark << " in " << shown;
            }
        }
    }
}

// A formula nested or chained however deep is read flat below a few dozen levels: no input runs
// the reading out of stack or into quadratic time.
TEST(SearchSnippet, DeepFormulasAreReadFlat) {
    for (const std::string& piece : {std::string("{"), std::string("\\frac"), std::string("^"), std::string("\\sqrt["),
                                     std::string("x_{"), std::string("\\sqrt{")}) {
        std::string formula;
        for (int i = 0; i < 100000; ++i) formula += piece;
        const std::string shown = snippetText("$$" + formula + "y$$ after");
        EXPECT_TRUE(shown.ends_with(" after")) << piece;
        EXPECT_TRUE(welmora::text::isValidUTF8(shown)) << piece;
    }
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

    // Openers without a closer stay as they are, however many; a closer at the end closes the
    // first of them.
    std::string openers;
    for (int i = 0; i < 4000; ++i) openers += "[ <a [^ ![ ";
    EXPECT_EQ(snippetText(openers + "end"), openers + "end");
    EXPECT_EQ(snippetText(openers + "](x) and <b"), openers.substr(2, openers.size() - 3) + " and <b");
}

}  // namespace
