#include "kit/markdown/block_stream.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/markdown/link_extraction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace welmora;

struct Found {
    std::vector<std::string> wikilinkTargets;
    std::vector<std::string> destinations;
};

Found extract(const std::string& body) {
    MarkdownDocument document = MarkdownParser::parse(body);
    LinkExtractor extractor;
    extractor.walk(document.root());
    Found found;
    for (const Wikilink& link : extractor.wikilinks) found.wikilinkTargets.push_back(link.target);
    found.destinations = extractor.markdownLinkTargets;
    return found;
}

TEST(LinkExtractor, FindsLinksInTextRunsOnly) {
    struct Case {
        const char* body;
        std::vector<std::string> targets;
        std::vector<std::string> destinations;
    };
    const Case cases[] = {
        {"", {}, {}},
        {"Plain prose, no links at all.", {}, {}},
        {"[[A]] and [[A]]", {"A", "A"}, {}},
        {"[x](B.md) and [y](B.md)", {}, {"B.md", "B.md"}},
        {"`[[Code]]` and <span>[[Html]]</span>", {"Html"}, {}},
        {"<a href=\"x.md\">[[Between]]</a> <span title=\"[[Attribute]]\">", {"Between"}, {}},
        {"```\n[[Fenced]]\n```\n\n    [[Indented]]\n", {}, {}},
        {"<div>\n[[Block]]\n</div>\n", {}, {}},
        {"<!-- [[Comment]] -->", {}, {}},
        {"[[a *b* c]]", {}, {}},
        {"[[Broken\nLink]]", {}, {}},
        {"[[Don't Panic]] [[a--b]] [[Wait...]]", {"Don\u2019t Panic", "a\u2013b", "Wait\u2026"}, {}},
        {"$[[InMath]]$ and $$[[Display]]$$ but [[Prose]]", {"Prose"}, {}},
        {"[see [[Other]]](notes/x.md)", {"Other"}, {"notes/x.md"}},
        {"[see [[Kept]]]()", {"Kept"}, {}},
        {"![alt with [[Pic]]](image.png)", {"Pic"}, {}},
        {"# Heading [[H]]\n\n> quote [[Q]]\n\n- item [[L]]\n\n| a | b |\n|---|---|\n| [[T]] | x |\n",
         {"H", "Q", "L", "T"},
         {}},
        {"![[photo.png]] [[#Heading]] [[#^block]]", {"photo.png", "", ""}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Found found = extract(c.body);
        EXPECT_EQ(found.wikilinkTargets, c.targets);
        EXPECT_EQ(found.destinations, c.destinations);
    }
}

TEST(LinkExtractor, KeepsOnlyDestinationsThatMayNameNotes) {
    struct Case {
        const char* destination;
        bool kept;
    };
    const Case cases[] = {
        {"https://example.com/a.md", false}, {"HTTP://EXAMPLE.COM", false}, {"mailto:me@example.com", false},
        {"tel:+15551234", false},            {"ftp://files.example/x", false}, {"#section", true},
        {"x.md#part", true},                 {"../folder/My%20Note.md", true}, {"/absolute/path.md", true},
        // Every scheme leads outside the vault; a colon after no scheme name is part of a path.
        {"file:///tmp/x.md", false},         {"welmora://note/x", false},      {"data:text/plain,hi", false},
        {"zotero://select/items/1", false},  {"Meeting%2010:30.md", true},     {"10:30.md", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        Found found = extract(std::string("[x](") + c.destination + ")");
        EXPECT_EQ(found.destinations.size(), c.kept ? 1u : 0u);
        if (c.kept && !found.destinations.empty()) {
            EXPECT_EQ(found.destinations.front(), c.destination);
        }
        EXPECT_EQ(LinkUtil::isExternal(c.destination), !c.kept);
    }
}

TEST(LinkUtil, SchemesFollowTheUriGrammar) {
    struct Case {
        const char* destination;
        bool external;
    };
    const Case cases[] = {
        {"", false},          {"http:", true},          {"https", false},       {"notes/http://x", false},
        {"1http://x", false}, {"ht tp://x", false},     {"Mailto:x", true},     {"x.md?a=http://b", false},
        {"h+ttp://x", true},  {"https://ex ample", true}, {"TEL:1", true},      {"ftps://x", true},
        {"Meeting 10:30.md", false}, {"_a:b", false},   {"zotero://select/items/1", true}, {"a.b-c+d:x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(LinkUtil::isExternal(c.destination), c.external);
    }
}

TEST(LinkParsing, ReadsTheBodyAndNeverTheFrontmatter) {
    auto links = LinkParsing::wikilinks("---\nrelated: \"[[Other]]\"\n---\nBody with [[Body Link|shown]] and [x](y.md).\n");
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].target, "Body Link");
    EXPECT_EQ(links[0].alias, "shown");
    EXPECT_TRUE(LinkParsing::wikilinks("").empty());
}

// A wikilink names a file as typed: raw HTML and character references inside it stay what they
// are, where a Markdown text would read them as markup. Everywhere else the parser's reading holds.
TEST(LinkExtractor, WikilinksKeepWhatMarkdownWouldReadAsMarkup) {
    struct Case {
        const char* body;
        std::vector<std::string> targets;
    };
    const Case cases[] = {
        {"See [[lt<gt>]] here.", {"lt<gt>"}},
        {"[[amp&amp;x]] and [[a &lt; b|shown &amp; told]]", {"amp&amp;x", "a &lt; b"}},
        {"[[one<b>]] then [[two<i>x</i>]] then [[three]]", {"one<b>", "two<i>x</i>", "three"}},
        {"![[pic<1>.png]] [[Tom & Jerry]]", {"pic<1>.png", "Tom & Jerry"}},
        {"`[[code&amp;]]` [[ok]]", {"ok"}},
        // Outside wikilinks raw HTML and references are read as ever.
        {"<b>[[x]]</b> &amp; [[y]]", {"x", "y"}},
    };
    for (const Case& c : cases) EXPECT_EQ(extract(c.body).wikilinkTargets, c.targets) << c.body;
    EXPECT_EQ(LinkParsing::wikilinks("---\na: 1\n---\n[[lt<gt>|label]]").at(0).alias, "label");
}

}  // namespace

namespace {

using namespace welmora;

// Everything a walk of the tree finds: the wikilinks and the Markdown link destinations.
std::pair<std::vector<Wikilink>, std::vector<std::string>> linksOf(std::string_view text, bool inParts) {
    LinkExtractor extractor;
    if (inParts) {
        struct Walk : BlockVisitor {
            LinkExtractor* extractor = nullptr;
            void block(cmark_node* block, BlockPart) override { extractor->walk(block); }
        } walk;
        walk.extractor = &extractor;
        MarkdownParser::forEachBlock(text, walk, 1);
    } else {
        extractor.walk(MarkdownParser::parse(text).root());
    }
    return {extractor.wikilinks, extractor.markdownLinkTargets};
}

// A text parsed a part at a time (here cut wherever it may be) gives the links of the whole
// text parsed at once, whatever reaches across a heading: lists, quotes, fences, HTML blocks,
// definitions, quotes made typographic.
TEST(MarkdownParser, ATextParsedInPartsGivesTheLinksOfTheWhole) {
    const char* const texts[] = {
        "# One\n\n[[a]] and [b](b.md)\n\n## Two\n\n[[c|shown]] #tag\n\n### Three\n[[d]]\n",
        "- item [[a]]\n\n  continued [[b]]\n\n# Heading [[c]]\n\n> quote [[d]]\n\n# Next\n\n    indented [[code]]\n\n# Last [[e]]\n",
        "```\n[[in code]]\n\n# not a heading\n```\n\n# After [[x]]\n",
        "~~~\n# inside\n\n[[in code]]\n~~~\n\n# After [[x]]\n",
        "<!--\n\n# inside a comment [[hidden]]\n\n-->\n\n# After [[x]]\n",
        "Shortcut [[ref]] here\n\n# Later\n\n[ref]: /somewhere\n",
        "Footnote[^1] [[a]]\n\n# Later\n\n[^1]: note [[b]]\n",
        "\"Quoted\" [[Don't panic]] 'single' -- dash...\n\n# Next\n\n[[It's \"here\"]]\n",
        "| a | b |\n|---|---|\n| [[x]] | y |\n\n# After\n\n| c |\n|---|\n| [[z]] |\n",
        "#not a heading [[a]]\n\n####### seven [[b]]\n\n#\n\n# [[c]]\n",
        "Para\n# Heading right after [[a]]\n\n# Another [[b]]\r\n\r\n# CRLF [[c]]\r\n",
        "$x + [[y]]$ and $$\n\n# math? [[z]]$$\n",
    };
    for (const char* text : texts) {
        EXPECT_EQ(linksOf(text, true), linksOf(text, false)) << text;
    }
    // Texts are cut (a later block comes from a part whose lines count from 1 again), but not one
    // that may hold a link reference definition, which any part may use.
    auto cut = [](std::string_view text) {
        struct Lines : BlockVisitor {
            int last = 0;
            bool restarted = false;
            void block(cmark_node* block, BlockPart) override {
                const int line = cmark_node_get_start_line(block);
                restarted = restarted || (last > 0 && line <= last);
                last = line;
            }
        } lines;
        MarkdownParser::forEachBlock(text, lines, 1);
        return lines.restarted;
    };
    EXPECT_TRUE(cut(texts[0]));
    EXPECT_TRUE(cut(texts[1]));
    EXPECT_FALSE(cut(texts[5]));
    EXPECT_FALSE(cut(texts[6]));
    // A text too large for smart punctuation is parsed without it in every part alike.
    std::string costly;
    for (int i = 0; i < 4000; ++i) costly += "\"a 'b [[c's \"d\"]] *e* _f_\n\n# Part\n\n";
    EXPECT_EQ(linksOf(costly, true), linksOf(costly, false));
}

}  // namespace
