/*
 * Tests for extractArticleHTML, which takes a whole HTML page and returns the outer HTML of the
 * block it judges to be the article, or no value when no block qualifies. Each test builds a page
 * with the two helpers below. It then checks either that no value comes back or, through
 * rfind(..., 0), that the result begins with the expected winner's opening tag. Together the tests
 * fix the 25-character paragraph floor, class weights, link density, stripping of furniture,
 * pruning thresholds inside the winner, and UTF-8 handling of broken markup.
 */
#include "kit/ingest/readability.hpp"

#include <gtest/gtest.h>

using welmora::Readability::extractArticleHTML;

namespace {

// Returns exactly n characters of repeated "word ", so lengths in the tests are exact. For
// example, text(7) is "word wo". It holds no commas, so any comma a case counts comes only from
// text the test adds.
std::string text(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "word ";
    return s.substr(0, n);
}

// Wraps body in a minimal document whose head holds only a title, so any winner must come from the
// body markup.
std::string page(const std::string& body) { return "<html><head><title>t</title></head><body>" + body + "</body></html>"; }

}  // namespace

// Paragraphs whose only enclosing block is body yield no candidate. An empty string yields no
// value rather than an error.
TEST(Readability, ParagraphsDirectlyInBodyGiveNothing) {
    EXPECT_FALSE(extractArticleHTML(page("<p>" + text(300) + "</p><p>" + text(300) + "</p>")).has_value());
    EXPECT_FALSE(extractArticleHTML("").has_value());
}

// The floor is inclusive: 24 characters give nothing and 25 give a result. That result starts with
// the div's own opening tag, attribute included, so the winner's markup is returned whole.
TEST(Readability, ParagraphLengthThresholdIs25Characters) {
    EXPECT_FALSE(extractArticleHTML(page("<div><p>" + text(24) + "</p></div>")).has_value());
    auto result = extractArticleHTML(page("<div id=\"x\"><p>" + text(25) + "</p></div>"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->rfind("<div id=\"x\">", 0), 0u) << *result;
}

TEST(Readability, ClassWeightsDecideTheWinner) {
    // A sidebar division (5 - 25) loses to a plain one, and a positively classed one wins over
    // a plain one holding the same paragraph.
    std::string p = "<p>" + text(120) + "</p>";
    auto result = extractArticleHTML(page("<div class=\"sidebar\">" + p + p + "</div><div class=\"plain\">" + p +
                                          "</div><div class=\"article-body\">" + p + "</div>"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->rfind("<div class=\"article-body\">", 0), 0u) << *result;
}

// A paragraph made entirely of link text gives no result, even at 200 characters.
TEST(Readability, AllLinkTextCannotWin) {
    EXPECT_FALSE(extractArticleHTML(page("<div><p><a href=\"/x\">" + text(200) + "</a></p></div>")).has_value());
}

TEST(Readability, FurnitureIsStrippedEvenInsideTheWinner) {
    std::string body = "<article class=\"story\"><p>" + text(200) +
                       "</p><script>alert(1)</script><nav>n</nav><form><input></form><button>b</button>"
                       "<svg><text>s</text></svg><aside>a</aside><style>p{}</style><noscript>ns</noscript></article>";
    auto result = extractArticleHTML(page(body));
    ASSERT_TRUE(result.has_value());
    // Each tag is searched as "<name", so any surviving opening tag fails the check, while the
    // winner still starts with its own article tag.
    for (const char* gone : {"script", "nav", "form", "button", "svg", "aside", "style", "noscript"}) {
        EXPECT_EQ(result->find(std::string("<") + gone), std::string::npos) << gone << " in " << *result;
    }
    EXPECT_EQ(result->rfind("<article class=\"story\">", 0), 0u);
}

TEST(Readability, PruningInsideTheWinner) {
    struct Case {
        const char* name;
        std::string inner;
        bool kept;
    };
    auto links = [](std::size_t linkChars, std::size_t plainChars) {
        return "<ul><li><a href=\"/a\">" + text(linkChars) + "</a>" + text(plainChars) + "</li></ul>";
    };
    // The pairs show that both thresholds are inclusive. A link-heavy list of 999 characters in
    // all (600 of link plus 399 plain) is dropped, while one of 1000 is kept. A negatively classed
    // division of 150 characters is dropped, while one of 200 is kept.
    const std::vector<Case> cases = {
        {"link-heavy list under 1000", links(600, 399), false},
        {"link-heavy list of 1000", links(600, 400), true},
        {"negative division under 200", "<div class=\"share-bar\">" + text(150) + "</div>", false},
        {"negative division of 200", "<div class=\"share-bar\">" + text(200) + "</div>", true},
    };
    for (const auto& c : cases) {
        std::string paragraphs;
        // Six long paragraphs with commas make the content division win in every case, so only the
        // fate of the tested block varies.
        for (int i = 0; i < 6; ++i) paragraphs += "<p>" + text(400) + ", a, b, c</p>";
        auto result = extractArticleHTML(page("<div class=\"content\">" + paragraphs + c.inner + "</div>"));
        ASSERT_TRUE(result.has_value()) << c.name;
        // The marker is the inner block's first opening tag, up to and including its first '>'.
        std::string marker = c.inner.substr(0, c.inner.find('>') + 1);
        EXPECT_EQ(result->find(marker) != std::string::npos, c.kept) << c.name;
    }
}

TEST(Readability, NonAsciiTextSurvivesAndBrokenHtmlIsRepaired) {
    // Nothing after the paragraph text is closed, yet a result exists and keeps the accented and
    // dash characters byte for byte.
    auto result = extractArticleHTML("<body><div><p>Grüße aus Köln — naïve café, " + text(60) + "<div>unclosed");
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(result->find("Grüße aus Köln — naïve café"), std::string::npos) << *result;
}

TEST(Readability, TextIsReadAsUtf8WhateverThePageDeclares) {
    // The meta tag declares a single-byte charset, yet the UTF-8 text in the source comes back
    // unchanged.
    auto result = extractArticleHTML("<html><head><meta charset=\"iso-8859-1\"></head><body><div><p>Grüße aus Köln, " +
                                     text(60) + "</p></div></body></html>");
    ASSERT_TRUE(result.has_value());
    EXPECT_NE(result->find("Grüße aus Köln"), std::string::npos) << *result;
}

TEST(Readability, NestedRemovalsInsideRemovedSubtreesAreSafe) {
    // Furniture inside furniture, and pruned blocks inside pruned blocks: each node set is
    // fetched before its nodes leave the tree, so they must stay alive until the call ends.
    std::string paragraphs;
    for (int i = 0; i < 4; ++i) paragraphs += "<p>" + text(300) + ", one, two</p>";
    std::string body = "<header><nav><aside><form><button>b</button></form></aside></nav></header>"
                       "<div class=\"post\">" + paragraphs +
                       "<div class=\"share\"><div class=\"share\"><ul><li><a href=\"/x\">x</a></li></ul></div></div>"
                       "<ul><li><ul><li><a href=\"/y\">" + text(40) + "</a></li></ul></li></ul></div>";
    auto result = extractArticleHTML(page(body));
    ASSERT_TRUE(result.has_value());
    // The nested share divisions and the nested lists are all gone; this is checked through the
    // word "share" and the list tag.
    EXPECT_EQ(result->find("share"), std::string::npos) << *result;
    EXPECT_EQ(result->find("<ul>"), std::string::npos) << *result;
}

TEST(Readability, TextBelowInlineElementsCounts) {
    // Commas and links count wherever they sit below the block. Each element's text is read once
    // for the whole page (fuzz/corpus/main_content holds 200 nested blocks that the replay weighs
    // against the other pages' cost).
    struct Case {
        const char* name;
        std::string body;
        const char* winner;
    };
    // The first case puts its commas inside em, the second puts its link inside b, and the third
    // nests block quotes two deep. Each case therefore checks that scoring reaches text below
    // inline or nested elements.
    const std::vector<Case> cases = {
        {"commas inside emphasis",
         "<div id=\"plain\"><p>" + text(120) + "</p></div><div id=\"commas\"><p>" + text(100) + "<em>a, b, c, d</em></p></div>",
         "<div id=\"commas\">"},
        {"a link inside bold text",
         "<div id=\"links\"><p><b><a href=\"/x\">" + text(200) + "</a></b>, ,</p></div><div id=\"text\"><p>" + text(200) + "</p></div>",
         "<div id=\"text\">"},
        // A block quote is scored as a paragraph too, for its parent and grandparent.
        {"nested block quotes",
         "<div id=\"outer\"><blockquote><blockquote><p>" + text(150) + ", x</p></blockquote></blockquote></div>",
         "<div id=\"outer\">"},
    };
    for (const auto& c : cases) {
        auto result = extractArticleHTML(page(c.body));
        ASSERT_TRUE(result.has_value()) << c.name;
        EXPECT_EQ(result->rfind(c.winner, 0), 0u) << c.name << ": " << *result;
    }
}
