// A body parsed a part at a time (and its chips found without writing HTML) gives what the whole
// body's parse gives: the same wikilinks and Markdown link destinations as a walk of the whole
// tree, the same chips as the reader's page, the same outline. Checked over the render fixtures,
// the fuzz corpora and generated notes of every construct, with parts so small that every place
// a text can be cut is tried.
#include "kit/markdown/block_stream.hpp"
#include "kit/markdown/body_parsing.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/link_extraction.hpp"
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/markdown/plain_text.hpp"
#include "kit/markdown/slug.hpp"
#include "kit/markdown/tag.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace body_parsing_test {

using namespace welmora;
namespace fs = std::filesystem;

struct Found {
    std::vector<Wikilink> wikilinks;
    std::vector<std::string> targets;
    std::vector<std::string> tags;
    std::vector<OutlineItem> headings;
    friend bool operator==(const Found&, const Found&) = default;
};

// What the whole note's parse gives: a walk of its tree, the reader's render, its headings.
Found whole(const std::string& note) {
    Found found;
    std::string storage;
    const std::string_view body = Frontmatter::body(note, storage);
    const MarkdownDocument document = MarkdownParser::parse(body);
    LinkExtractor extractor;
    extractor.walk(document.root());
    found.wikilinks = extractor.wikilinks;
    found.targets = extractor.markdownLinkTargets;
    HeadingSlugs slugs;
    for (cmark_node* node = cmark_node_first_child(document.root()); node != nullptr; node = cmark_node_next(node)) {
        if (cmark_node_get_type(node) != CMARK_NODE_HEADING) continue;
        std::string title = MarkdownText::plainText(node);
        std::string id = slugs.uniqueForText(title);
        found.headings.push_back({std::move(id), cmark_node_get_heading_level(node), std::move(title)});
    }
    found.tags = MarkdownRenderer::render(note).tags;
    return found;
}

Found streamed(const std::string& note, std::size_t partSize) {
    Found found;
    std::string storage;
    const BodyParts parts = BodyParsing::parse(Frontmatter::body(note, storage),
                                               {.wikilink = [&](Wikilink&& link) { found.wikilinks.push_back(std::move(link)); },
                                                .markdownLinks = true,
                                                .tags = true,
                                                .headings = true,
                                                .partSize = partSize});
    found.targets = parts.markdownLinkTargets;
    found.tags = parts.tags;
    found.headings = parts.headings;
    return found;
}

void expectSame(const std::string& name, const std::string& note, std::initializer_list<std::size_t> partSizes) {
    const Found expected = whole(note);
    for (std::size_t partSize : partSizes) {
        const Found got = streamed(note, partSize);
        EXPECT_EQ(got.wikilinks, expected.wikilinks) << name << ", parts of " << partSize;
        EXPECT_EQ(got.targets, expected.targets) << name << ", parts of " << partSize;
        EXPECT_EQ(got.tags, expected.tags) << name << ", parts of " << partSize;
        EXPECT_EQ(got.headings, expected.headings) << name << ", parts of " << partSize;
        if (got != expected) return;
    }
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A note of random blocks and inlines, the dialect's and Markdown's, with the characters that
// pair up (quotes, emphasis, brackets, backquotes, "$", "==") left open as often as closed.
std::string generatedNote(std::mt19937& random) {
    auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    auto pick = [&](std::initializer_list<const char*> items) { return std::string(items.begin()[below(static_cast<unsigned>(items.size()))]); };
    auto word = [&] {
        return pick({"alpha", "beta", "it's", "don't", "'90s", "\"quoted\"", "'single'", "*em*", "**strong**", "_u_", "*", "_", "**",
                     "`code`", "``co`de``", "`", "[[Note A]]", "[[Note B|shown]]", "![[pic.png]]", "![[Other note]]", "[[a#h]]", "#tag",
                     "#tag/sub", "#t-x", "#tag--x", "==hi==", "==", "$x$", "$$y$$", "$", "[link](a.md)", "![img](i.png)", "[", "]", "](",
                     "<b>", "</b>", "<a href=\"x\">", "</a>", "<span>", "&amp;", "&#35;tag", "\\*", "\\[", "\\#no", "--", "...", "~~del~~",
                     "~", "<https://x.y>", "[^1]", "[^n]", "|", "<!--", "-->", "word", "x", "y"});
    };
    auto line = [&] {
        std::string out;
        for (unsigned i = 0, n = 1 + below(12); i < n; ++i) out += (i > 0 ? " " : "") + word();
        return out;
    };
    std::string note;
    for (unsigned block = 0, blocks = 1 + below(25); block < blocks; ++block) {
        switch (below(18)) {
            case 0: note += pick({"# ", "## ", "### "}) + line() + "\n"; break;
            case 1: note += "```\n" + line() + "\n#notag [[x]]\n```\n"; break;
            case 2: note += "<div>\n" + line() + "\n</div>\n"; break;
            case 3: note += "- " + line() + "\n- " + line() + "\n  - " + line() + "\n"; break;
            case 4: note += "> " + line() + "\n> " + line() + "\n"; break;
            case 5: note += "> [!note] " + line() + "\n> " + line() + "\n"; break;
            case 6: note += "| a | b |\n|---|---|\n| " + word() + " | " + word() + " |\n| ^ | x |\n"; break;
            case 7: note += line() + "\n" + pick({"===", "---"}) + "\n"; break;
            case 8: note += "[^" + pick({"1", "n"}) + "]: " + line() + "\n"; break;
            case 9: note += "    indented " + line() + "\n"; break;
            case 10: note += "1. " + line() + "\n2. " + line() + "\n"; break;
            case 11: note += "<a href=\"x\">\n\n"; break;
            case 12: note += line() + "\n" + line() + "\n2. not a list\n" + line() + "\n"; break;
            case 13: {  // a long paragraph
                for (unsigned i = 0, n = 20 + below(120); i < n; ++i) note += line() + (below(7) == 0 ? "  " : "") + "\n";
                break;
            }
            case 15: {  // a long list, its items of a line or a few
                const std::string marker = pick({"- ", "* ", "1. ", "- [ ] "});
                for (unsigned i = 0, n = 10 + below(60); i < n; ++i) {
                    note += marker + line() + "\n";
                    if (below(5) == 0) note += "  " + line() + "\n";
                    if (below(9) == 0) note += "  - " + line() + "\n";
                    if (below(11) == 0) note += "\n";
                }
                break;
            }
            case 14: {  // a long line
                std::string longLine;
                for (unsigned i = 0, n = 100 + below(300); i < n; ++i) longLine += (i > 0 ? " " : "") + word();
                note += longLine + "\n";
                break;
            }
            default: {
                for (unsigned i = 0, n = 1 + below(8); i < n; ++i) note += line() + "\n";
            }
        }
        if (below(4) != 0) note += "\n";
    }
    if (below(10) == 0) {
        std::string crlf;
        for (char c : note) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        note = crlf;
    }
    return note;
}

// Counts what a stream hands over: the pieces of paragraphs, and the longest text a tree a block
// came in was parsed from.
class Counting : public BlockVisitor {
public:
    void block(cmark_node* block, BlockPart part) override {
        if (part != BlockPart::whole) ++pieces;
        if (const MarkdownSource* source = MarkdownParser::sourceOf(block)) longestPart = std::max(longestPart, source->text().size());
    }
    std::size_t pieces = 0;
    std::size_t longestPart = 0;
};

TEST(BodyParsing, PartsGiveWhatTheWholeGivesForTheFixturesAndCorpora) {
    const fs::path source = WELMORA_SOURCE_DIR;
    std::size_t notes = 0;
    for (const fs::path& folder : {source / "tests/fixtures", source / "fuzz/corpus/render_note", source / "fuzz/corpus/main_content",
                                   source / "fuzz/corpus/thumbnail_note"}) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file() || entry.file_size() > (1u << 20)) continue;
            expectSame(entry.path().string(), readFile(entry.path()), {1, 16, 200, 4096});
            ++notes;
        }
    }
    EXPECT_GT(notes, 60u);
}

TEST(BodyParsing, PartsGiveWhatTheWholeGivesForGeneratedNotes) {
    // WELMORA_DIFF_STEPS and WELMORA_DIFF_SEED run more notes, or other ones.
    const char* steps = std::getenv("WELMORA_DIFF_STEPS");
    const char* seed = std::getenv("WELMORA_DIFF_SEED");
    const unsigned count = steps ? static_cast<unsigned>(std::atoi(steps)) : 80;
    std::mt19937 random(seed ? static_cast<unsigned>(std::atoi(seed)) : 20261216u);
    std::size_t pieces = 0;
    for (unsigned n = 0; n < count; ++n) {
        const std::string note = generatedNote(random);
        expectSame("generated note " + std::to_string(n) + ":\n" + note, note, {1, 16, 200});
        Counting counting;
        MarkdownParser::forEachBlock(note, counting, 16);
        pieces += counting.pieces;
        if (HasFailure()) return;
    }
    // The long paragraphs and lines were cut (a note that may hold a link reference
    // definition is not).
    EXPECT_GT(pieces, count / 4);
}

// Cases where a piece, a part or a definition left out reaches another: each gives what the whole
// gives.
TEST(BodyParsing, PartsGiveWhatTheWholeGivesWhereConstructsReachAcross) {
    const char* const notes[] = {
        // Inline constructs open at a line's end: the paragraph is cut elsewhere or not at all.
        "start *emphasis\ngoes on* [[a]] #t\n\nx\n",
        "start 'quote\nand it's [['q]] #t\n",
        "a [link\ntext](x.md) [[b]]\nmore #t\n",
        "a `code\nspan` [[c]] #t\n",
        "a <span\ntitle=\"x\"> [[d]] #t\n",
        "a $math\nrest$ [[e]] #t\n",
        "a <a href=\"x\">\nlink #inside\n</a> #after\n",
        "a ==mark #in== #out ==open\nline #t\n",
        "line ends with a backslash\\\n#t next\n",
        "two spaces end this  \n#t next\n",
        // A paragraph whose last line heads a table, or that becomes a heading.
        "intro #tag--x [[Don't]]\nmore\n| a | b |\n|---|---|\n| [[c]] | #d |\n",
        "para #a\nlong\n===\n\nafter #b\n",
        // Footnote definitions beside lists, inside list items, continuing paragraphs, read as
        // link reference definitions.
        "- a #x[^1]\n\n[^1]: note #fa\n\n- b #y\n",
        "- a #x[^1]\n\n  [^1]: in the item #fb\n- b\n",
        "para #p[^1]\n[^1]: continues the paragraph #fc\n",
        "[^1]: word\n\nRef [^1] and #t\n",
        "[^1]: one #f1\n[^2]: two #f2\n\nUses [^2] [^1] #t\n\n<!--\n[^3]: in a comment\n-->\n",
        "<!-- --> <a href=\"x\"> \\*\n[^1]: ![img](i.png) [^1]\n* #t-x",
        "[^1]: [[a#h]] -->\n<!-- |\n* ` --> **\n#tag/sub `code`",
        // Blocks whose last line the parser tells wrong: a setext heading, HTML ended by its
        // end condition.
        "Title #a\n===\nright after #b\n\n<!--\n#c\n-->\nafter #d\n\n<!-- one line -->\n#e\n",
        // Long lists cut between items: items holding fences, HTML, nested items and lazy lines,
        // loose lists, lists that another marker ends, items that are no items.
        "- a [[x]]\n- b #t\n\n- c\n  ```\n- d [[no]] #no\n  ```\n- e #u\n- f [[y]]\n",
        "- a\nlazy [[l]] #lz\n- b\n- ---\n- c #x\n- - -\n- d [[d]]\n",
        "1. one [[a]]\n2. two #b\n3) other list [[c]]\n10. ten #d\n11. [[e]]\n",
        "- a\n-\n- b #t\n  - nested [[n]]\n  - #n2\n- c [[z]]\n- d\n",
        "- a *open\n- b* #t [[y]]\n- c `open\n- d` #u\n",
        "- <div>\n- #t\n- [[x]]\n- </div>\n- #v\n",
        "- a\n\n\n- b #t\n* c [[c]]\n+ d #d\n+ e [[e]]\n",
        "- a #t\n  <!--\n- b [[no]]\n  -->\n- c #c\n",
        "- para\n  ===\n- # heading [[h]]\n- item\n---\n- x #x\n",
        "* a [[a]][^1]\n* b #b\n\n[^1]: def #fd\n\n* c [[c]]\n* d #d\n",
    };
    for (const char* note : notes) expectSame(note, note, {1, 4, 16, 64});
}

// A note of 512 KB in each shape a big note takes is parsed in parts of a few times the part size:
// what the stream hands over never comes from a tree of the whole text.
TEST(BodyParsing, ABigNoteOfEveryShapeIsNeverParsedWhole) {
    auto repeat = [](const std::string& unit) {
        std::string text;
        while (text.size() < (512u << 10)) text += unit;
        return text;
    };
    const std::string sentence = "The river *carried* light past [[Note 1]] and #topic/2 with `code` and [a link](x.md). ";
    const std::vector<std::pair<const char*, std::string>> shapes = {
        {"paragraphs", repeat(sentence + sentence + "\n" + sentence + "\n\n")},
        {"one long paragraph", repeat(sentence + "\n")},
        {"one line", repeat(sentence)},
        {"one line after a heading", "# Title\nSub\n---\n\n" + repeat(sentence)},
        {"code fences", repeat(sentence + "\n\n```\nint x = 1; // #no [[no]]\n```\n\n")},
        {"HTML blocks", repeat(sentence + "\n\n<div>\n<p>#no [[no]]</p>\n</div>\n\n")},
        {"dense links and tags", repeat("a b c d e f g [[Note 1]] h i j k l m n #tag ")},
        {"setext headings", repeat("Title " + sentence + "\n=====\n" + sentence + "\n\n")},
        {"HTML comments", repeat("<!-- a comment -->\n" + sentence + "\n<!--\nlonger\n-->\n" + sentence + "\n\n")},
        {"a list of links", repeat("- [[Note 1]]\n")},
        {"a list of links after a heading", "# Index\n\n" + repeat("- [[Note 1]]\n")},
        {"an ordered task list", repeat("1. [ ] " + sentence + "\n")},
        {"a loose list of nested items", repeat("- " + sentence + "\n\n  more *em*\n  - nested [[b]]\n")},
        {"a list of items holding code", repeat("* item #t\n  ```\n  [[no]] #no\n  ```\n")},
    };
    constexpr std::size_t kPart = 16 * 1024;
    for (const auto& [name, text] : shapes) {
        Counting counting;
        MarkdownParser::forEachBlock(text, counting, kPart);
        EXPECT_GT(counting.longestPart, 0u) << name;
        EXPECT_LE(counting.longestPart, 4 * kPart) << name;
    }
}

}  // namespace body_parsing_test
