#include "kit/markdown/parser.hpp"
#include "kit/markdown/plain_text.hpp"
#include "kit/support/parallel.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace welmora {
namespace {

namespace fs = std::filesystem;

// Depth-first list of the nodes below the root, each as "type" or "type:literal".
std::vector<std::string> describe(cmark_node* root) {
    std::vector<std::string> out;
    cmark_iter* iter = cmark_iter_new(root);
    for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter);
        if (ev != CMARK_EVENT_ENTER || node == root) continue;
        std::string entry = MarkdownParser::isMath(node) ? "math" : cmark_node_get_type_string(node);
        if (const char* literal = cmark_node_get_literal(node); literal != nullptr && *literal != '\0') {
            entry += ":";
            entry += literal;
        }
        out.push_back(entry);
    }
    cmark_iter_free(iter);
    return out;
}

using Nodes = std::vector<std::string>;

TEST(MarkdownParser, TreeShapes) {
    struct Case {
        const char* markdown;
        Nodes nodes;
    };
    const Case cases[] = {
        // Smart punctuation reaches text runs; code keeps straight quotes and hyphens.
        {"[[Don't Panic]] a--b `x--'y'`", {"paragraph", "text:[[Don’t Panic]] a–b ", "code:x--'y'"}},
        // Adjacent text runs are merged: the wikilink arrives in one run.
        {"see [[a]] and \\*x\\*", {"paragraph", "text:see [[a]] and *x*"}},
        // Emphasis splits the text, so the wikilink scanner never sees a whole link.
        {"[[a *b* c]]", {"paragraph", "text:[[a ", "emph", "text:b", "text: c]]"}},
        {"~~gone~~", {"paragraph", "strikethrough", "text:gone"}},
        // No autolink extension: a bare address stays text.
        {"visit https://example.com now", {"paragraph", "text:visit https://example.com now"}},
        // Raw HTML arrives as nodes, never as text.
        {"<div>\nx\n</div>", {"html_block:<div>\nx\n</div>\n"}},
        {"a <b>bold</b>", {"paragraph", "text:a ", "html_inline:<b>", "text:bold", "html_inline:</b>"}},
        // Footnotes are not the parser's.
        {"x[^1]", {"paragraph", "text:x[^1]"}},
        // CR LF is a line ending.
        {"# Title\r\nbody\r\n", {"heading", "text:Title", "paragraph", "text:body"}},
        {"a\r\nb", {"paragraph", "text:a", "softbreak", "text:b"}},
        // Math keeps its text as written: no emphasis, escapes or smart punctuation inside.
        {"$f'(x)=a*b*c$ and $z_{*}^{*}$", {"paragraph", "math:$f'(x)=a*b*c$", "text: and ", "math:$z_{*}^{*}$"}},
        {"$\\{x\\}$ $a\\,b$ $a\\$b$", {"paragraph", "math:$\\{x\\}$", "text: ", "math:$a\\,b$", "text: ", "math:$a\\$b$"}},
        {"$$\n\\begin{pmatrix} a & b \\\\\n c & d \\end{pmatrix}\n$$",
         {"paragraph", "math:$$\n\\begin{pmatrix} a & b \\\\\nc & d \\end{pmatrix}\n$$"}},
        {"x $$a $ b$$ y", {"paragraph", "text:x ", "math:$$a $ b$$", "text: y"}},
        {"$a\r\n*b*$", {"paragraph", "math:$a\n*b*$"}},
        // Prices stay prose: a "$" before a space or after one, or before a digit, delimits nothing.
        {"$5 and $10, $5-$10, $ a*b* $", {"paragraph", "text:$5 and $10, $5-$10, $ a", "emph", "text:b", "text: $"}},
        {"$$$$ and $", {"paragraph", "text:$$$$ and $"}},
        // Code, escapes, HTML and entities come first.
        {"`$a*b$` \\$x*y$ <b title=\"$a$\">&#36;x$", {"paragraph", "code:$a*b$", "text: $x*y$ ", "html_inline:<b title=\"$a$\">", "text:$x$"}},
        // Math stands in emphasis, links, headings and table cells like any text.
        {"*x $a*b$* [see $y_1$](u.md)", {"paragraph", "emph", "text:x ", "math:$a*b$", "text: ", "link", "text:see ", "math:$y_1$"}},
        {"# Energy $E=mc^2$", {"heading", "text:Energy ", "math:$E=mc^2$"}},
        {"| $a*b$ |\n|---|", {"table", "table_header", "table_cell", "math:$a*b$"}},
        {"[[a $x$ b]]", {"paragraph", "text:[[a ", "math:$x$", "text: b]]"}},
    };
    for (const Case& c : cases) {
        MarkdownDocument doc = MarkdownParser::parse(c.markdown);
        ASSERT_TRUE(doc);
        EXPECT_EQ(describe(doc.root()), c.nodes) << c.markdown;
    }
}

// The parser's smart quotes cost the square of a paragraph's quotation marks; a text past that
// cost is parsed without them (the renderer curls its quotes), ordinary text with them.
TEST(MarkdownParser, LongRunsOfQuotationMarksKeepTheirStraightForm) {
    struct Case {
        std::string markdown;
        std::string firstText;
    };
    const std::string run(5000, '\'');
    const std::string ordinary = "It's \"fine\" -- really...";
    const Case cases[] = {
        {run, run},
        {std::string(5000, '"'), std::string(5000, '"')},
        {ordinary + "\n\n" + run, ordinary},
        {ordinary + "\n\n" + std::string(2000, '\''), "It\u2019s \u201cfine\u201d \u2013 really\u2026"},
        // Many short paragraphs are cheap for the parser and keep its smart punctuation.
        {[] {
             std::string many;
             for (int i = 0; i < 3000; ++i) many += "it's 'a' \"b\"\n\n";
             return many;
         }(),
         "it\u2019s \u2018a\u2019 \u201cb\u201d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.markdown.substr(0, 40));
        MarkdownDocument doc = MarkdownParser::parse(c.markdown);
        cmark_node* text = cmark_node_first_child(cmark_node_first_child(doc.root()));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(cmark_node_get_literal(text), c.firstText);
    }
}

TEST(MarkdownParser, TasksTablesAndKinds) {
    MarkdownDocument doc = MarkdownParser::parse("- [x] done\n- [ ] open\n- plain\n\n| a | b | c | d |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |\n");
    cmark_node* list = cmark_node_first_child(doc.root());
    std::vector<MarkdownParser::TaskState> states;
    for (cmark_node* item = cmark_node_first_child(list); item; item = cmark_node_next(item)) {
        states.push_back(MarkdownParser::taskState(item));
    }
    using TS = MarkdownParser::TaskState;
    EXPECT_EQ(states, (std::vector<TS>{TS::checked, TS::unchecked, TS::none}));
    EXPECT_EQ(MarkdownParser::taskState(list), TS::none);

    cmark_node* table = cmark_node_next(list);
    ASSERT_TRUE(MarkdownParser::isTable(table));
    using TA = MarkdownParser::TableAlignment;
    EXPECT_EQ(MarkdownParser::tableAlignments(table), (std::vector<TA>{TA::left, TA::center, TA::right, TA::none}));
    cmark_node* head = cmark_node_first_child(table);
    cmark_node* row = cmark_node_next(head);
    EXPECT_TRUE(MarkdownParser::isTableHeaderRow(head));
    EXPECT_TRUE(MarkdownParser::isTableRow(row));
    EXPECT_FALSE(MarkdownParser::isTableHeaderRow(row));
    EXPECT_TRUE(MarkdownParser::isTableCell(cmark_node_first_child(row)));
    EXPECT_FALSE(MarkdownParser::isTable(list));
    EXPECT_TRUE(MarkdownParser::tableAlignments(list).empty());
}

TEST(MarkdownParser, PlainTextOfHeadings) {
    struct Case {
        const char* markdown;
        const char* plain;
    };
    const Case cases[] = {
        {"# Use `git`", "Use `git`"},
        {"# *Big* **bold** [link](x.md) ![alt *t*](i.png)", "Big bold link alt t"},
        {"# ~~old~~ new", "~old~ new"},
        {"# a <kbd>b</kbd>", "a <kbd>b</kbd>"},
        {"Two\nlines\n===", "Two lines"},
        {"Hard  \nbreak\n---", "Hard\nbreak"},
        {"# Don't", "Don’t"},
        {"# Energy $E=mc^2$ and $a*b*$", "Energy $E=mc^2$ and $a*b*$"},
        {"#", ""},
    };
    for (const Case& c : cases) {
        MarkdownDocument doc = MarkdownParser::parse(c.markdown);
        cmark_node* heading = cmark_node_first_child(doc.root());
        ASSERT_EQ(cmark_node_get_type(heading), CMARK_NODE_HEADING) << c.markdown;
        EXPECT_EQ(MarkdownText::plainText(heading), c.plain) << c.markdown;
    }
}

// Parses with and without strikethrough and math run side by side; each must give what a lone
// parse gives.
TEST(MarkdownParser, ParsesOnManyThreadsAtOnce) {
    const std::string texts[] = {
        "# T\n\n| a | b |\n|---|---|\n| ~~x~~ | - [ ] y |\n\n- [x] z\n",
        "plain *text* with `code` and [[links]]\n\n- [ ] task\n",
        "a ~~b~~ c ~~d~~ e\n~~~\nfenced\n~~~\n",
        "math $a*b$ and $$x_1$$ in ~~struck $y$~~ text\n\n| $c$ | d |\n|---|---|\n",
    };
    std::vector<Nodes> expected;
    for (const std::string& t : texts) expected.push_back(describe(MarkdownParser::parse(t).root()));
    const std::size_t kinds = std::size(texts);
    std::vector<Nodes> results(128);
    parallelFor(results.size(), [&](std::size_t i) { results[i] = describe(MarkdownParser::parse(texts[i % kinds]).root()); });
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], expected[i % kinds]) << i;
}

TEST(MarkdownParser, EmptyTextGivesEmptyDocument) {
    MarkdownDocument doc = MarkdownParser::parse("");
    ASSERT_TRUE(doc);
    EXPECT_EQ(cmark_node_first_child(doc.root()), nullptr);
    MarkdownDocument moved = std::move(doc);
    EXPECT_TRUE(moved);
}

// `text` parsed by cmark-gfm alone with `options` and the extensions, as HTML or as its tree.
std::string renderWithParser(const std::string& text, int options, bool asXML) {
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser* parser = cmark_parser_new(options);
    for (const char* name : {"table", "strikethrough", "tasklist"}) cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    cmark_parser_feed(parser, text.data(), text.size());
    cmark_node* root = cmark_parser_finish(parser);
    char* out = asXML ? cmark_render_xml(root, options) : cmark_render_html(root, options, cmark_parser_get_syntax_extensions(parser));
    std::string rendered(out);
    cmark_get_default_mem_allocator()->free(out);
    cmark_node_free(root);
    cmark_parser_free(parser);
    return rendered;
}

// The parser's option that merges each block's text nodes as soon as its inlines are parsed gives
// the tree (text, kinds and source positions) and the HTML the parser gives without it.
TEST(MarkdownParser, TextMergedBlockByBlockGivesTheSameTree) {
    std::string linkList;
    for (int i = 1; i <= 300; ++i) linkList += "- [[Note " + std::to_string(i) + "]]\n";
    std::vector<std::pair<std::string, std::string>> notes = {
        {"link list", linkList},
        {"constructs", "# T *a* [[b]]\n\n| a | b |\n|---|---|\n| [[x]] *y* | ~~z~~ |\n\n- [ ] a [[b]] ' \"q\"\n- [x] `c` <b>d</b>\n\n"
                       "> [x](y) [[z]] a--b ...\n\n[ref]: /u\n\n[a][ref] **[[s]]** _t_ ![i](j)\n"},
        {"footnotes", "a[^1] b [^missing] c\n\n[^1]: the *note* [[n]]\n"},
    };
    const fs::path source = WELMORA_SOURCE_DIR;
    for (const fs::path& folder : {source / "tests/fixtures/render", source / "fuzz/corpus/render_note"}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (!entry.is_regular_file() || entry.file_size() > (256u << 10)) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            notes.emplace_back(entry.path().filename().string(), text.str());
        }
    }
    ASSERT_GT(notes.size(), 20u);
    for (const int options : {CMARK_OPT_SOURCEPOS | CMARK_OPT_SMART, CMARK_OPT_SOURCEPOS, CMARK_OPT_SOURCEPOS | CMARK_OPT_FOOTNOTES}) {
        for (const auto& [name, text] : notes) {
            for (const bool asXML : {false, true}) {
                EXPECT_EQ(renderWithParser(text, options | CMARK_OPT_CONSOLIDATE_EACH_BLOCK, asXML), renderWithParser(text, options, asXML))
                    << name << " options " << options << (asXML ? " (tree)" : " (HTML)");
            }
        }
    }
}

// Long blocks, whose text nodes the option also merges while their inlines are parsed, as soon as
// no bracket or delimiter reaches them: brackets and emphasis left open over many inlines and
// closed later or never, links and emphasis around text merged already, smart quotes, and
// paragraphs of random marks. The tree and the HTML are the parser's without the option.
TEST(MarkdownParser, TextMergedAsItSettlesGivesTheSameTree) {
    auto repeat = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    std::string wikilinks;
    for (int i = 1; i <= 2000; ++i) wikilinks += "[[Note " + std::to_string(i) + "]] ";
    const std::string words = repeat("a [[b]] c's \"d\" e--f ", 40);
    std::vector<std::pair<std::string, std::string>> notes = {
        {"one line of links", wikilinks + "\n"},
        {"link around settled text", "[" + words + "](u) and ![" + words + "](i.png)\n"},
        {"emphasis around settled text", "*" + words + "* and __" + words + "__ and ~~" + words + "~~\n"},
        {"openers never closed", repeat("[a ", 300) + repeat("*b ", 300) + repeat("~c ", 300) + "end\n"},
        {"closers before openers", repeat("a] b* ", 300) + "\n"},
        {"nested links", repeat("[a [b [[c]] d](e) f](g) ", 200) + "\n"},
        {"reference links", repeat("[x][r] [y] [[z]] ", 200) + "\n\n[r]: /u\n[y]: /v\n"},
        {"breaks and escapes", repeat("\\[ &amp; `c` <b>h</b> <http://x.y> x  \nline\\\n", 100) + "\n"},
        {"lines of quotes", repeat("'a' \"b\" it's [[c]] d...\n", 200) + "\n"},
        {"long table cell", "| a | b |\n|---|---|\n| " + repeat("[[x]] *y* ", 200) + "| " + words + " |\n"},
        {"long quote and item", "> " + words + "\n\n- " + words + "\n\n# " + repeat("[[h]] ", 100) + "\n"},
    };
    // Paragraphs of random marks.
    static const char* const pieces[] = {"[", "]", "(", ")", "![", "*", "_", "**", "~~", "~", "`", "'", "\"", "[[x]]", "word",
                                         " ", " ", "\n", "<b>", "</b>", "&amp;", "\\", "--", "...", "[^1]", "](u)", "  \n"};
    unsigned state = 20261216;
    for (int note = 0; note < 30; ++note) {
        std::string text;
        for (int i = 0; i < 600; ++i) {
            state = state * 1103515245u + 12345u;
            text += pieces[(state >> 8) % std::size(pieces)];
        }
        notes.emplace_back("random marks " + std::to_string(note), text + "\n");
    }
    for (const int options : {CMARK_OPT_SOURCEPOS | CMARK_OPT_SMART, CMARK_OPT_SOURCEPOS}) {
        for (const auto& [name, text] : notes) {
            for (const bool asXML : {false, true}) {
                EXPECT_EQ(renderWithParser(text, options | CMARK_OPT_CONSOLIDATE_EACH_BLOCK, asXML), renderWithParser(text, options, asXML))
                    << name << " options " << options << (asXML ? " (tree)" : " (HTML)");
            }
        }
    }
}

}  // namespace
}  // namespace welmora
