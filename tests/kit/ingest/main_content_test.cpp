/*
 * Tests the web-ingest helpers that pick a page's readable part out of raw HTML by scanning text.
 * extractReadable takes the first article longer than 400 characters, tags included. Otherwise it
 * tries a paragraph-scoring pass and element rules such as main, role="main" and content ids, and
 * finally falls back to the body with header, nav, aside and footer elements removed. tagTokens,
 * removeElements and firstElement match tags by name and balance them by depth.
 * normalizeLazyImages and firstSrcsetURL fill in image sources from lazy-loading attributes.
 */
#include "kit/ingest/main_content.hpp"

#include <gtest/gtest.h>

namespace WebIngest = welmora::WebIngest;

namespace {

// Repeats a fixed sentence and cuts it to exactly n characters, so the lengths built from it in
// these tests are exact.
std::string filler(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "Lorem ipsum dolor sit amet. ";
    return s.substr(0, n);
}

}  // namespace

// 400 characters of text plus the tags is over 400, so the whole element is returned, tags and
// all, and the second article is never considered.
TEST(MainContent, FirstArticleLongerThan400CharactersWins) {
    std::string article = "<article><p>" + filler(400) + "</p></article>";
    std::string page = "<html><body><nav>menu</nav>" + article + "<article><p>second</p></article></body></html>";
    EXPECT_EQ(WebIngest::extractReadable(page), article);
}

// The length must exceed 400 to win, and only the first article is weighed; a later 900-character
// article does not rescue the rule.
TEST(MainContent, ShortArticleFallsThroughAndLaterArticleIsNeverTried) {
    // The first article is exactly 400 characters with its tags: not taken. No scoring result
    // (the paragraphs sit in body), so the main element is the answer.
    std::string open = "<article>", close = "</article>";
    // 400 − 9 − 10 = 381 filler characters, so the tags bring the element to exactly 400.
    std::string shortArticle = open + filler(400 - open.size() - close.size()) + close;
    ASSERT_EQ(shortArticle.size(), 400u);
    std::string page = "<body>" + shortArticle + "<main>M</main><article>" + filler(900) + "</article></body>";
    EXPECT_EQ(WebIngest::extractReadable(page), "<main>M</main>");
}

// The inner article's closer only lowers the depth, so the outer element runs to its own closer
// and keeps the tail paragraph.
TEST(MainContent, NestedArticlesBalanceByDepth) {
    std::string inner = "<article class=\"inner\">" + filler(300) + "</article>";
    std::string outer = "<article>" + filler(200) + inner + "<p>tail</p></article>";
    std::string page = "<body>" + outer + "<footer>f</footer></body>";
    EXPECT_EQ(WebIngest::extractReadable(page), outer);
}

TEST(MainContent, ElementRulesInOrder) {
    struct Case {
        const char* name;
        std::string page;
        std::string expected;
    };
    // "main beats role": the uppercase MAIN is matched case-insensitively, wins over an earlier
    // role="main", and comes back with its own case. In the fallback cases, an unclosed nav is
    // left in place while a later, closed aside is still removed.
    const std::vector<Case> cases = {
        {"role main", "<body><nav>n</nav><div class=\"x\" role=\"main\"><div>in</div>text</div></body>",
         "<div class=\"x\" role=\"main\"><div>in</div>text</div>"},
        {"content id", "<body><section id=\"mw-content-text\">wiki</section><div id=\"content\">c</div></body>",
         "<section id=\"mw-content-text\">wiki</section>"},
        {"main beats role", "<body><div role=\"main\">r</div><MAIN>m</MAIN></body>", "<MAIN>m</MAIN>"},
        {"fallback strips furniture",
         "<body><header>h<nav>n</nav></header><p>keep</p><aside>a</aside><footer>f</footer></body>",
         "<body><p>keep</p></body>"},
        {"unclosed nav stays", "<body><nav>menu<p>keep</p><aside>a</aside></body>",
         "<body><nav>menu<p>keep</p></body>"},
        // A tag ends at the next "<" too, so a page of "<" without ">" is read in one pass
        // (fuzz/corpus/main_content holds one that the replay weighs against the other pages).
        {"role in a tag cut short", R"(<body><div role="x" <p role="main">m</p></body>)", R"(<p role="main">m</p>)"},
        {"nav cut short", "<body><nav <nav>n</nav>k</body>", "<body><nav k</body>"},
    };
    // Each case is labelled so that a failure names the rule it exercised.
    for (const auto& c : cases) EXPECT_EQ(WebIngest::extractReadable(c.page), c.expected) << c.name;
}

// Five long paragraphs with commas sit in one div, while the sidebar holds a single short
// paragraph. rfind(…, 0) == 0 checks that the result starts with the post-body div.
TEST(MainContent, ScoringResultWhenNoArticle) {
    std::string paragraphs;
    for (int i = 0; i < 5; ++i) paragraphs += "<p>" + filler(180) + ", with commas, here.</p>";
    std::string page = "<html><body><div class=\"sidebar\"><p>" + filler(30) +
                       "</p></div><div class=\"post-body\">" + paragraphs + "</div></body></html>";
    std::string result = WebIngest::extractReadable(page);
    EXPECT_EQ(result.rfind("<div class=\"post-body\">", 0), 0u) << result.substr(0, 80);
    EXPECT_EQ(result.find("sidebar"), std::string::npos);
}

TEST(MainContent, TagTokensAndRemoval) {
    // Names match case-insensitively and only as the whole name: "<navx>" is not a token, so four
    // of the five tags count, and "</nav >" with a space still closes.
    auto tokens = WebIngest::tagTokens("nav", "<nav a><Nav/></NAV><navx></nav >");
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_FALSE(tokens[0].isClose);
    EXPECT_TRUE(tokens[1].selfClosing);
    EXPECT_TRUE(tokens[2].isClose);
    EXPECT_TRUE(tokens[3].isClose);
    // The balanced outer div, with the div nested in it, goes: "a" + "d<div/>e</div>f". The
    // self-closing "<div/>" and the stray "</div>" with no opener left are kept.
    EXPECT_EQ(WebIngest::removeElements("div", "a<div>b<div>c</div></div>d<div/>e</div>f"), "ad<div/>e</div>f");
}

TEST(MainContent, RemovalTakesOutermostBalancedElementsOnly) {
    // Many unclosed tags (a hostile page) cost one pass; fuzz/corpus/main_content holds a page of
    // 40,000 that the replay weighs against the other pages' cost.
    std::string unclosed;
    // Two thousand openers with no closers, placed before the one balanced element that must still
    // be removed.
    for (int i = 0; i < 2000; ++i) unclosed += "<nav>";
    struct Case {
        const char* name;
        std::string html;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"unclosed outer, closed inner", "a<nav>b<nav>c</nav>d", "a<nav>bd"},
        {"stray closer first", "</nav>x<nav>y</nav>z", "</nav>xz"},
        {"siblings", "<nav>1</nav>-<nav>2</nav>", "-"},
        {"nested pair", "<nav><nav></nav></nav>!", "!"},
        {"closer pairs with the innermost open tag", "<nav>a<nav>b</nav>c", "<nav>ac"},
        {"self-closing tags do not count", "<nav/><nav>x<nav/></nav>", "<nav/>"},
        {"many unclosed, then one element", unclosed + "<p>keep</p><nav>gone</nav>", unclosed + "<p>keep</p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(WebIngest::removeElements("nav", c.html), c.expected) << c.name;
}

// The pattern must match an opening tag whose first group captures the tag name, which is then
// balanced against its closer. There is no result when the closer is missing or the pattern never
// matches.
TEST(MainContent, FirstElementNeedsMatchAndBalance) {
    EXPECT_EQ(WebIngest::firstElement(R"re(<(\w+)\b[^>]*\bid="x")re", "<p>a</p><div id=\"x\"><p>b</p></div>"),
              "<div id=\"x\"><p>b</p></div>");
    EXPECT_FALSE(WebIngest::firstElement(R"re(<(\w+)\b[^>]*\bid="x")re", "<div id=\"x\">open").has_value());
    EXPECT_FALSE(WebIngest::firstElement(R"re(<(\w+)\b[^>]*\bid="y")re", "<div id=\"x\"></div>").has_value());
}

// A src is added or filled in from data-src, else from the first data-srcset or srcset URL, when
// src is absent or a "data:" placeholder. A new src goes right after a lowercased "img", while a
// placeholder is replaced where it stands. A real src, or an uppercase SRC placeholder, leaves the
// tag unchanged.
TEST(LazyImages, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {R"(<img data-src="a.jpg">)", R"(<img src="a.jpg" data-src="a.jpg">)"},
        {R"(<img src="data:image/gif;base64,R0" data-srcset="b.jpg 1x, c.jpg 2x">)",
         R"(<img src="b.jpg" data-srcset="b.jpg 1x, c.jpg 2x">)"},
        {R"(<img src="real.jpg" data-src="x.jpg">)", R"(<img src="real.jpg" data-src="x.jpg">)"},
        {R"(<img data-src="x.jpg" src="data:image/gif;base64,R0">)", R"(<img data-src="x.jpg" src="x.jpg">)"},
        {R"(<IMG srcset="big.png 2x, s.png">)", R"(<img src="big.png" srcset="big.png 2x, s.png">)"},
        // The first piece is blank: no URL.
        {R"(<img srcset=" , big.png 2x">)", R"(<img srcset=" , big.png 2x">)"},
        {R"(<img data-src="">)", R"(<img src="" data-src="">)"},
        {R"(<img alt="none">)", R"(<img alt="none">)"},
        // The placeholder's attribute name is not lowercase: the tag stays.
        {R"(<img SRC="data:x" data-src="y.jpg">)", R"(<img SRC="data:x" data-src="y.jpg">)"},
        {R"(<p><img data-src="1.png"> and <img data-src="2.png"></p>)",
         R"(<p><img src="1.png" data-src="1.png"> and <img src="2.png" data-src="2.png"></p>)"},
        // An image tag ends at the next "<" too.
        {R"(<img data-src="a.png" <img data-src="b.png">)", R"(<img data-src="a.png" <img src="b.png" data-src="b.png">)"},
    };
    for (const auto& c : cases) EXPECT_EQ(WebIngest::normalizeLazyImages(c.in), c.out) << c.in;
}

// Leading whitespace and commas are skipped and the width descriptor is dropped: "\t a.jpg 1x"
// gives "a.jpg" and ",,c.jpg" gives "c.jpg". " , " and an absent attribute give nothing.
TEST(LazyImages, FirstSrcsetURL) {
    EXPECT_EQ(WebIngest::firstSrcsetURL(std::string("\t a.jpg 1x, b.jpg 2x")), "a.jpg");
    EXPECT_EQ(WebIngest::firstSrcsetURL(std::string(",,c.jpg")), "c.jpg");
    EXPECT_FALSE(WebIngest::firstSrcsetURL(std::string(" , ")).has_value());
    EXPECT_FALSE(WebIngest::firstSrcsetURL(std::nullopt).has_value());
}
