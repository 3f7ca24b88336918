// The site's listing, tag, tag index, not-found and graph pages, their shared frame, the pieces
// the note page takes from them, and the sitemap.
#include "kit/publish/site_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace welmora::SitePage {
namespace {

using Contact = std::optional<std::string>;

// The fixed start of every page, up to its title: doctype, language, charset, viewport and
// color-scheme tags. Each framed page and the graph page begin with it and follow it with the
// title.
const std::string kHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"color-scheme\" content=\"light dark\">\n";
// The stylesheet and three icon links, all relative to assets/. The base-address test rewrites
// each of these href values into an absolute one under the base.
const std::string kLinks =
    "<link rel=\"stylesheet\" href=\"assets/reader.css\">\n"
    "<link rel=\"icon\" href=\"assets/favicon.svg\" type=\"image/svg+xml\">\n"
    "<link rel=\"icon\" href=\"assets/favicon-32.png\" sizes=\"32x32\" type=\"image/png\">\n"
    "<link rel=\"apple-touch-icon\" href=\"assets/apple-touch-icon.png\">\n";

// The site header carries the title link home, links to the tag index and graph, and the search
// box that reads search.json. The name is inserted as given, so callers pass it already
// HTML-escaped.
std::string header(const std::string& escapedName) {
    // No newline before or after the header: framed() and the graph page supply the breaks around
    // it.
    return "<header class=\"site-header\">\n"
           "  <a class=\"site-header-title\" href=\"./index.html\">" +
           escapedName +
           "</a>\n"
           "  <a class=\"site-header-link\" href=\"./tags.html\">Tags</a>\n"
           "  <a class=\"site-header-link\" href=\"./graph.html\">Graph</a>\n"
           "  <div class=\"welmora-search\" role=\"search\" data-url=\"search.json\">\n"
           "    <input type=\"search\" class=\"welmora-search-input\" placeholder=\"Search…\" "
           "aria-label=\"Search notes\" autocomplete=\"off\" spellcheck=\"false\">\n"
           "    <ul class=\"welmora-search-results\" hidden></ul>\n"
           "  </div>\n"
           "</header>";
}

// A whole page of the shared frame, with its main content and footer.
std::string framed(const std::string& escapedTitle, const std::string& escapedName, const std::string& extraHead,
                   const std::string& main, const std::string& footerHTML) {
    // Order of a framed page: head, title, links, the listing style, then any page-specific head
    // markup placed directly after that style. The body holds the header, main, footer and, last,
    // the deferred search script.
    return kHead + "<title>" + escapedTitle + "</title>\n" + kLinks + std::string(listingStyle()) + extraHead +
           "\n</head>\n<body>\n" + header(escapedName) + main + footerHTML +
           "\n<script src=\"assets/welmora-search.js\" defer></script>\n</body>\n</html>";
}

// The footer a page gets when there is no contact; FooterContact shows that both an absent and an
// empty contact give this.
const std::string kFooter = "<footer class=\"welmora-site-footer\">Made with Welmora 🌿</footer>";

// Makes two stylesheets comparable regardless of formatting. It drops every space, newline and
// tab, even inside values, which is why the expected text reads "0.55remclamp(...)". It then drops
// a ";" just before "}", so "a { b: c; }" and "a{b:c}" both become "a{b:c}".
std::string withoutSpaces(std::string_view css) {
    std::string out;
    for (char c : css) {
        if (c != ' ' && c != '\n' && c != '\t') out += c;
    }
    // A last declaration may or may not end in ";".
    std::string tidy;
    // A second pass is needed because ";" and "}" only sit side by side once the whitespace
    // between them is gone.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == ';' && i + 1 < out.size() && out[i + 1] == '}') continue;
        tidy += out[i];
    }
    return tidy;
}

// Checks the whole listing stylesheet rule by rule and in order, but not its layout. The expected
// text is already in the form withoutSpaces produces.
TEST(SitePage, ListingStyleHasEveryRuleInOrder) {
    const std::string expected =
        "<style>"
        ".site-header{display:flex;align-items:center;gap:16px;padding:0.55remclamp(12px,4vw,24px);"
        "min-height:var(--header-height,3.25rem);box-sizing:border-box;"
        "border-bottom:1pxsolidcolor-mix(insrgb,currentColor10%,transparent);position:sticky;top:0;z-index:10;"
        "background:color-mix(insrgb,Canvas78%,transparent);-webkit-backdrop-filter:saturate(180%)blur(20px);"
        "backdrop-filter:saturate(180%)blur(20px)}"
        "@supportsnot(backdrop-filter:blur(1px)){.site-header{background:Canvas}}"
        ".site-header-title{font-weight:600;text-decoration:none;color:inherit;white-space:nowrap;overflow:hidden;"
        "text-overflow:ellipsis}"
        ".site-header-link{text-decoration:none;color:var(--fg-secondary);font-size:0.9rem;white-space:nowrap}"
        ".site-header-link:hover{color:var(--accent)}"
        ".welmora-search{position:relative;flex:11200px;max-width:360px;margin-left:auto}"
        ".welmora-search-input{width:100%;padding:6px10px;border-radius:7px;"
        "border:1pxsolidcolor-mix(insrgb,currentColor16%,transparent);"
        "background:color-mix(insrgb,currentColor4%,transparent);color:inherit;font:inherit;box-sizing:border-box}"
        ".welmora-search-input:focus{outline:2pxsolidcolor-mix(insrgb,currentColor30%,transparent);"
        "outline-offset:1px}"
        ".welmora-search-results{position:absolute;left:0;right:0;top:calc(100%+4px);list-style:none;margin:0;"
        "padding:4px0;max-height:60vh;overflow-y:auto;background:Canvas;"
        "border:1pxsolidcolor-mix(insrgb,currentColor14%,transparent);border-radius:8px;"
        "box-shadow:012px32pxrgba(0,0,0,.16);z-index:20}"
        ".welmora-search-resultsli{margin:0;padding:0}"
        ".welmora-search-resultsa{display:block;padding:9px12px;text-decoration:none;color:inherit}"
        ".welmora-search-resultsa:hover,.welmora-search-resultsa.active{"
        "background:color-mix(insrgb,var(--accent)14%,transparent)}"
        ".welmora-search-results.t{display:block;font-weight:600}"
        ".welmora-search-results.s{display:block;font-size:.85em;opacity:.75;margin-top:2px}"
        ".welmora-search-empty{padding:8px12px;color:GrayText;font-size:.9em}"
        ".welmora-site-footer{max-width:var(--content-width);margin:4remauto2.5rem;"
        "padding:1.3remclamp(1rem,4vw,2.5rem)0;border-top:1pxsolidcolor-mix(insrgb,currentColor10%,transparent);"
        "font-size:0.82rem;color:var(--fg-secondary);text-align:center}"
        ".welmora-site-footera{color:var(--fg-secondary)}"
        ".welmora-site-footera:hover{color:var(--accent)}"
        "@media(max-width:480px){.site-header{gap:10px;padding:0.5rem12px}.site-header-title{font-size:0.95rem}"
        ".welmora-search{max-width:none}}"
        "</style>";
    EXPECT_EQ(withoutSpaces(listingStyle()), expected);
    // withoutSpaces hides the newline after the opening tag, so it is checked on the raw text.
    EXPECT_TRUE(listingStyle().starts_with("<style>\n"));
    EXPECT_TRUE(listingStyle().ends_with("</style>"));
}

TEST(SitePage, NotFoundPageAndSharedFrame) {
    // The name is escaped in the back link as well as in the title and header. The 404 content
    // sits in a centered main block with no extra head markup.
    const std::string main =
        "\n<main class=\"welmora-content\" style=\"text-align:center; padding-top:18vh;\">\n"
        "<h1 class=\"welmora-title\" style=\"font-size:3rem;\">404</h1>\n"
        "<p style=\"color:var(--fg-secondary);\">That note doesn't exist (or hasn't been published).</p>\n"
        "<p><a href=\"./index.html\">← Back to Tom &amp; &lt;Jerry&gt;</a></p>\n</main>\n";
    // With no contact the not-found page has the plain footer. Its title is "Not found — "
    // followed by the escaped name.
    EXPECT_EQ(notFound("Tom & <Jerry>", std::nullopt),
              framed("Not found — Tom &amp; &lt;Jerry&gt;", "Tom &amp; &lt;Jerry&gt;", "", main, kFooter));
}

// Under a known base address the not-found page works at any depth: its own addresses are
// absolute under the base, and a base element points what its scripts make there; mail and
// fragment addresses stay.
TEST(SitePage, NotFoundPageUnderABaseAddressIsAbsolute) {
    // The same page without a base address; the absolute version is derived from it by rewriting
    // addresses and adding one base element.
    const std::string relative = notFound("S", std::string("me@example.org"));
    // A base with and without its trailing slash must give the same page, with exactly one slash
    // between base and address.
    for (const std::string base : {"https://sample.github.io/blog", "https://sample.github.io/blog/"}) {
        const std::string page = notFound("S", std::string("me@example.org"), base);
        std::string expected = relative;
        for (const std::string value : {"assets/reader.css", "assets/favicon.svg", "assets/favicon-32.png",
                                        "assets/apple-touch-icon.png", "./index.html", "./tags.html", "./graph.html",
                                        "search.json", "assets/welmora-search.js"}) {
            std::string absolute = "https://sample.github.io/blog/" + value;
            if (value.starts_with("./")) absolute = "https://sample.github.io/blog/" + value.substr(2);
            // Searching for the value in quotes matches only whole attribute values. The next
            // search starts past the inserted address, so the rewritten value, which still ends
            // with the relative one, is not matched again.
            for (std::size_t at = expected.find("\"" + value + "\""); at != std::string::npos;
                 at = expected.find("\"" + value + "\"", at + absolute.size())) {
                expected.replace(at + 1, value.size(), absolute);
            }
        }
        // 9 is the length of "</title>\n", so the base element goes on the line right after the
        // title.
        const std::size_t title = expected.find("</title>\n") + 9;
        expected.insert(title, "<base href=\"https://sample.github.io/blog/\">\n");
        EXPECT_EQ(page, expected) << base;
        // The contact link keeps its mailto address unchanged under a base.
        EXPECT_NE(page.find("href=\"mailto:me@example.org\""), std::string::npos);
    }
    // A base address is escaped as any attribute value.
    EXPECT_NE(notFound("S", std::nullopt, std::string("https://x.org/a&b")).find("href=\"https://x.org/a&amp;b/tags.html\""),
              std::string::npos);
    // An empty base address gives the same page as no base at all.
    EXPECT_EQ(notFound("S", std::nullopt, std::string()), notFound("S", std::nullopt));
}

// The graph page has the header with its search box but no main, no footer and no search script.
// Its extra style makes the canvas fill the window below the header.
TEST(SitePage, GraphPageLoadsOnlyTheGraphScript) {
    const std::string expected =
        kHead + "<title>Graph — A&amp;B</title>\n" + kLinks + std::string(listingStyle()) +
        "\n<style>\n.welmora-graph-wrap { position: fixed; inset: var(--header-height, 3.25rem) 0 0 0; }\n"
        "#welmora-graph { width: 100%; height: 100%; display: block; }\n</style>\n</head>\n<body>\n" +
        header("A&amp;B") +
        "\n<div class=\"welmora-graph-wrap\"><canvas id=\"welmora-graph\"></canvas></div>\n"
        "<script src=\"assets/welmora-graph.js\" defer></script>\n</body>\n</html>";
    EXPECT_EQ(graph("A&B"), expected);
}

// An empty contact counts as none. A given one becomes a mailto link, escaped as an attribute
// value, so a quote turns into &quot;.
TEST(SitePage, FooterContact) {
    struct Row {
        Contact contact;
        std::string footer;
    };
    const std::vector<Row> rows = {
        {std::nullopt, kFooter},
        {std::string(), kFooter},
        {std::string("me@example.org"),
         "<footer class=\"welmora-site-footer\">Made with Welmora 🌿 · <a href=\"mailto:me@example.org\">Contact</a>"
         "</footer>"},
        {std::string("a\"b@x.org"),
         "<footer class=\"welmora-site-footer\">Made with Welmora 🌿 · <a href=\"mailto:a&quot;b@x.org\">Contact</a>"
         "</footer>"},
    };
    // value_or only labels a failing row; nullopt rows print "(none)".
    for (const Row& row : rows) EXPECT_EQ(footer(row.contact), row.footer) << row.contact.value_or("(none)");
    // Every page but the graph page carries it.
    EXPECT_NE(index("S", {}, std::string("x@y.z")).find(footer(std::string("x@y.z"))), std::string::npos);
}

// index orders titles ignoring case and comparing digit runs as numbers, so Note 1, note 2, Note
// 10. Equal titles keep their given order (b.html before a.html). Each href and title is escaped.
TEST(SitePage, ListingSortsByTitleNaturallyAndStably) {
    struct Row {
        std::vector<Entry> entries;
        std::string items;
    };
    const std::vector<Row> rows = {
        {{}, ""},
        {{{"Note 10", "n10.html"}, {"note 2", "n2.html"}, {"Note 1", "n1.html"}},
         "<li><a href=\"n1.html\">Note 1</a></li>\n<li><a href=\"n2.html\">note 2</a></li>\n"
         "<li><a href=\"n10.html\">Note 10</a></li>"},
        {{{"Same", "b.html"}, {"Same", "a.html"}, {"Earlier", "c.html"}},
         "<li><a href=\"c.html\">Earlier</a></li>\n<li><a href=\"b.html\">Same</a></li>\n"
         "<li><a href=\"a.html\">Same</a></li>"},
        {{{"Fish & <Chips>", "a%20\"b.html"}},
         "<li><a href=\"a%20&quot;b.html\">Fish &amp; &lt;Chips&gt;</a></li>"},
    };
    for (const Row& row : rows) {
        // The site name is both page title and heading. An empty list still gives the ul, with an
        // empty line inside it.
        const std::string main = "\n<main class=\"welmora-content\">\n<h1 class=\"welmora-title\">My &lt;Site&gt;</h1>\n"
                                 "<ul class=\"site-index\">\n" +
                                 row.items + "\n</ul>\n</main>\n";
        EXPECT_EQ(index("My <Site>", row.entries, std::nullopt),
                  framed("My &lt;Site&gt;", "My &lt;Site&gt;", "", main, kFooter))
            << row.items;
    }
}

// The count reads "1 note" but "0 notes" and "2 notes". The heading is "#" plus the escaped tag,
// and the title adds " — " and the site name.
TEST(SitePage, TagPageCountsItsNotes) {
    struct Row {
        std::vector<Entry> entries;
        std::string count, items;
    };
    const std::vector<Row> rows = {
        {{}, "0 notes", ""},
        {{{"Only", "only.html"}}, "1 note", "<li><a href=\"only.html\">Only</a></li>"},
        // Shown in the order given, not sorted here.
        {{{"B", "b.html"}, {"A", "a.html"}}, "2 notes",
         "<li><a href=\"b.html\">B</a></li>\n<li><a href=\"a.html\">A</a></li>"},
    };
    for (const Row& row : rows) {
        const std::string main =
            "\n<main class=\"welmora-content\">\n<h1 class=\"welmora-title\">#c&amp;d</h1>\n"
            "<p><a href=\"./tags.html\">All tags</a> · " +
            row.count + "</p>\n<ul class=\"site-index\">\n" + row.items + "\n</ul>\n</main>\n";
        EXPECT_EQ(tagPage("c&d", "S", row.entries, std::nullopt), framed("#c&amp;d — S", "S", "", main, kFooter))
            << row.count;
    }
}

// A tag's page address is "./tag-" plus the tag, with "/" turned into "_". Spaces, quotes, angle
// brackets and UTF-8 bytes are percent-encoded, so "ü" gives "%C3%BC", while "+" and "&" stay ("&"
// then shows as &amp;). A non-empty third field is used as the address instead. The link text
// escapes "&", "<" and ">" but leaves a quote as it is.
TEST(SitePage, TagIndexLinksEveryTagToItsPage) {
    struct Row {
        TagSummary tag;
        std::string item;
    };
    const std::vector<Row> rows = {
        {{"project", 1, ""}, "<li><a href=\"./tag-project.html\">#project</a> <span class=\"tag-count\">1</span></li>"},
        {{"project/alpha", 12, ""},
         "<li><a href=\"./tag-project_alpha.html\">#project/alpha</a> <span class=\"tag-count\">12</span></li>"},
        {{"c++ & ü", 2, ""},
         "<li><a href=\"./tag-c++%20&amp;%20%C3%BC.html\">#c++ &amp; ü</a> <span class=\"tag-count\">2</span></li>"},
        {{"a\"<b>", 3, ""},
         "<li><a href=\"./tag-a%22%3Cb%3E.html\">#a\"&lt;b&gt;</a> <span class=\"tag-count\">3</span></li>"},
        // A page named apart from its natural name (another tag has that one).
        {{"a_b", 4, "./tag-a_b-2.html"}, "<li><a href=\"./tag-a_b-2.html\">#a_b</a> <span class=\"tag-count\">4</span></li>"},
    };
    // Items are joined by newlines with none after the last, in the order the tags were given.
    std::vector<TagSummary> tags;
    std::string items;
    for (const Row& row : rows) {
        tags.push_back(row.tag);
        if (!items.empty()) items += '\n';
        items += row.item;
    }
    // The count style goes into the head of the tag index whether or not there are any tags.
    const std::string extra =
        "\n<style>.site-index .tag-count { color: var(--fg-secondary); font-size: 0.85em; margin-left: 0.4em; }"
        "</style>";
    const std::string main = "\n<main class=\"welmora-content\">\n<h1 class=\"welmora-title\">Tags</h1>\n"
                             "<ul class=\"site-index\">\n" +
                             items + "\n</ul>\n</main>\n";
    EXPECT_EQ(tagsIndex("S", tags, std::nullopt), framed("Tags — S", "S", extra, main, kFooter));
    // A site without tags: the page says so.
    const std::string empty =
        "\n<main class=\"welmora-content\">\n<h1 class=\"welmora-title\">Tags</h1>\n"
        "<p style=\"color:var(--fg-secondary);\">There are no tags yet.</p>\n</main>\n";
    EXPECT_EQ(tagsIndex("S", {}, std::nullopt), framed("Tags — S", "S", extra, empty, kFooter));
}

// Title and site name are escaped as attribute values. A description adds three tags only when it
// is non-empty, while og:url appears whenever a page address is given, even an empty one. The
// image path is relative without a base and joined under it otherwise.
TEST(SitePage, SocialMetaTags) {
    struct Row {
        Contact description, pageURL, baseURL;
        std::string meta;
    };
    const std::string head =
        "<meta property=\"og:type\" content=\"article\"><meta property=\"og:site_name\" content=\"S&amp;S\">"
        "<meta property=\"og:title\" content=\"&quot;T&quot;\"><meta name=\"twitter:title\" content=\"&quot;T&quot;\">";
    const std::string card = "<meta name=\"twitter:card\" content=\"summary\">";
    // Rows go from no optional values, to empty ones, to all three given, to a base ending in two
    // slashes.
    const std::vector<Row> rows = {
        {std::nullopt, std::nullopt, std::nullopt,
         head + "<meta property=\"og:image\" content=\"assets/apple-touch-icon.png\">" + card},
        {std::string(), std::string(), std::string("https://x.org/"),
         head + "<meta property=\"og:url\" content=\"\">" +
             "<meta property=\"og:image\" content=\"https://x.org/assets/apple-touch-icon.png\">" + card},
        {std::string("a <b>"), std::string("https://x.org/a%20b.html"), std::string("https://x.org"),
         head + "<meta name=\"description\" content=\"a &lt;b&gt;\">" +
             "<meta property=\"og:description\" content=\"a &lt;b&gt;\">" +
             "<meta name=\"twitter:description\" content=\"a &lt;b&gt;\">" +
             "<meta property=\"og:url\" content=\"https://x.org/a%20b.html\">" +
             "<meta property=\"og:image\" content=\"https://x.org/assets/apple-touch-icon.png\">" + card},
        // Only one trailing slash is taken off.
        {std::nullopt, std::nullopt, std::string("https://x.org//"),
         head + "<meta property=\"og:image\" content=\"https://x.org//assets/apple-touch-icon.png\">" + card},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(socialMeta("\"T\"", "S&S", row.description, row.pageURL, row.baseURL), row.meta) << row.meta;
    }
}

// Each flag adds only its own block inside one DOMContentLoaded handler. Every marker of a block
// left out must be missing.
TEST(SitePage, InitScriptStartsWhatIsAsked) {
    struct Row {
        bool highlight, math, mermaid;
        std::vector<std::string> present, absent;
    };
    const std::string hl = "if(window.hljs)";
    const std::string mt = "if(window.renderMathInElement)";
    const std::string mm = "if(window.mermaid)";
    const std::vector<Row> rows = {
        {false, false, false, {}, {hl, mt, mm}},
        {true, false, false, {hl, "pre code[class*=\"language-\"]", "try{hljs.highlightElement(b);}catch(e){}"},
         {mt, mm}},
        {false, true, false,
         {mt, "output:'mathml'", "throwOnError:false",
          "delimiters:[{left:'$$',right:'$$',display:true},{left:'$',right:'$',display:false}]"},
         {hl, mm}},
        {false, false, true,
         {mm, "(prefers-color-scheme: dark)", "primaryColor:'#2a3a2a'", "primaryColor:'#e9f4da'",
          "tertiaryColor:'#1c1c1e'", "tertiaryColor:'#ffffff'", "startOnLoad:false", "theme:'base'",
          "fontFamily:'-apple-system,system-ui,sans-serif'", "querySelector:'.mermaid'"},
         {hl, mt}},
    };
    for (const Row& row : rows) {
        const std::string script = initScript(row.highlight, row.math, row.mermaid);
        EXPECT_TRUE(script.starts_with("<script>document.addEventListener('DOMContentLoaded',function(){"));
        EXPECT_TRUE(script.ends_with("});</script>"));
        for (const auto& part : row.present) EXPECT_NE(script.find(part), std::string::npos) << part;
        for (const auto& part : row.absent) EXPECT_EQ(script.find(part), std::string::npos) << part;
    }
    // With all three on, the blocks come in the order highlighting, math, diagrams.
    const std::string all = initScript(true, true, true);
    EXPECT_LT(all.find(hl), all.find(mt));
    EXPECT_LT(all.find(mt), all.find(mm));
}

// Builds count words, each followed by a newline, a tab or two spaces in turn, so every kind of
// whitespace serves as a separator. words(4) is "word\nword\tword  word\n".
std::string words(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i % 3 == 0 ? "word\n" : i % 3 == 1 ? "word\t" : "word  ");
    return out;
}

// Reading time is words divided by 200, rounded up, and never below one minute. So 200 words give
// 1 minute, 201 give 2, 600 give 3 and 601 give 4, while an empty page still shows "~1 min read".
TEST(SitePage, ReadingTime) {
    struct Row {
        std::string html, label;
    };
    const std::vector<Row> rows = {
        {"", "~1 min read"},
        {words(200), "~1 min read"},
        {words(201), "~2 min read"},
        {words(600), "~3 min read"},
        {words(601), "~4 min read"},
        // Tags count as spaces: their names and attributes are no words, and they split words.
        {"<p class=\"a b c d\">" + words(199) + "</p><img alt=\"x y z\">", "~1 min read"},
        {words(199) + "one<br>two", "~2 min read"},
        {"a\r\nb", "~1 min read"},
    };
    for (const Row& row : rows) EXPECT_EQ(readingTime(row.html), row.label) << row.html.substr(0, 40);
    // A lone angle bracket is text, and "<>" is no tag.
    EXPECT_EQ(readingTime(words(199) + " < x"), "~2 min read");
    // "<>" stays as one word, so 200 + 1 = 201 words, again 2 minutes.
    EXPECT_EQ(readingTime(words(200) + " <>"), "~2 min read");
}

// At most one trailing slash of the base and one leading slash of the address are taken off, and
// the two are joined by one "/". That is why "//" keeps one slash, and why an empty base gives
// "/index.html".
TEST(SiteAddresses, JoinURL) {
    struct Row {
        std::string base, address, url;
    };
    const std::vector<Row> rows = {
        {"https://x.org/", "a.html", "https://x.org/a.html"},
        {"https://x.org", "a.html", "https://x.org/a.html"},
        {"https://x.org/", "/a.html", "https://x.org/a.html"},
        {"https://x.org//", "a.html", "https://x.org//a.html"},
        {"https://x.org/sub/", "My%20Note.html", "https://x.org/sub/My%20Note.html"},
        {"", "index.html", "/index.html"},
    };
    for (const Row& row : rows) EXPECT_EQ(SiteBuilder::joinURL(row.base, row.address), row.url) << row.url;
}

TEST(SiteAddresses, Sitemap) {
    const std::string opening =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
    // With no addresses, the opening is followed by an empty line before the closing tag.
    EXPECT_EQ(SiteBuilder::sitemapXML({}), opening + "\n</urlset>\n");
    // Each address gets its own indented url line, with "&", "<" and ">" escaped and addresses
    // kept in the order given.
    EXPECT_EQ(SiteBuilder::sitemapXML({"https://x.org/index.html", "https://x.org/a.html?x=1&y=<2>"}),
              opening +
                  "  <url><loc>https://x.org/index.html</loc></url>\n"
                  "  <url><loc>https://x.org/a.html?x=1&amp;y=&lt;2&gt;</loc></url>\n</urlset>\n");
}

}  // namespace
}  // namespace welmora::SitePage
