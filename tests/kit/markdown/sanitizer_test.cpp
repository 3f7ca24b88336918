/*
 * Checks the HTML sanitizer from four sides: exact output for a table of fragments, the structure
 * `parseTag` reports for one tag, `isSafeURL` verdicts per use, and end-to-end properties of
 * `sanitize` output. `ManyOpenTagsInLargeInputs` feeds huge runs of unclosed openers and checks
 * that escaping them loses nothing. `OutputHoldsOnlyAllowedTagsAndAttributes` feeds the output
 * back through `parseTag` and `isSafeURL`, so it relies on those two behaving as the earlier tests
 * pin down.
 */
#include "kit/markdown/sanitizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace san = welmora::HTMLSanitizer;

namespace {

// One fragment and its byte-exact sanitized form; as C strings neither can hold a NUL byte, which
// is why the NUL case in `URLTest` is built separately.
struct Case {
    const char* input;
    const char* expected;
};

}  // namespace

// Results are compared whole, so lowercase names, double-quoted values, attribute order, the space
// before "/>" on void tags and which entities appear all matter to each case.
TEST(Sanitizer, TableOfFragments) {
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        // Allowed tags pass, names lowercased.
        {"<b>bold</b>", "<b>bold</b>"},
        {"<KBD>Ctrl</KBD>", "<kbd>Ctrl</kbd>"},
        {"<p class=\"x\">a</p >", "<p class=\"x\">a</p>"},
        // Disallowed tags become text; what stands between them is text too.
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"<div class=\"note\">x</div>", "&lt;div class=\"note\"&gt;x&lt;/div&gt;"},
        {"<style>b{color:red}</style>", "&lt;style&gt;b{color:red}&lt;/style&gt;"},
        {"<iframe src=\"https://x\"></iframe>", "&lt;iframe src=\"https://x\"&gt;&lt;/iframe&gt;"},
        {"<svg onload=alert(1)>", "&lt;svg onload=alert(1)&gt;"},
        // Attributes: only the tables' names, no handlers, addresses that can run script dropped.
        {"<a href=\"javascript:alert(1)\" onclick=\"x()\" class=note>t</a>", "<a class=\"note\">t</a>"},
        {"<a href=\"HTTPS://example.com/?a=1&b=2\">t</a>", "<a href=\"HTTPS://example.com/?a=1&amp;b=2\">t</a>"},
        {"<a href=\"Other%20Note.md\">t</a>", "<a href=\"Other%20Note.md\">t</a>"},
        {"<a href=\"#sec:intro\">t</a>", "<a href=\"#sec:intro\">t</a>"},
        {"<a href=\"ftp://example.com/f\">t</a>", "<a href=\"ftp://example.com/f\">t</a>"},
        {"<a href=\"zotero://select/items/1\">t</a>", "<a href=\"zotero://select/items/1\">t</a>"},
        {"<a href=\"Meeting 10:30.md\">t</a>", "<a href=\"Meeting 10:30.md\">t</a>"},
        {"<img src=\"data:image/png;base64,AAAA\" alt=\"pic\" width=20 style=\"x\">",
         "<img src=\"data:image/png;base64,AAAA\" alt=\"pic\" width=\"20\">"},
        {"<img src=\"data:image/svg+xml,<svg onload=alert(1)>\" alt=\"pic\">", "<img alt=\"pic\">"},
        {"<a href=\"data:image/png;base64,AAAA\">t</a>", "<a>t</a>"},
        {"<br/>", "<br />"},
        {"<br />", "<br />"},
        {"<details open><summary>s</summary></details>", "<details open><summary>s</summary></details>"},
        {"<ol start=\"3\" reversed>", "<ol start=\"3\">"},
        {"<td colspan=2 rowspan=3 align=left bgcolor=red>", "<td colspan=\"2\" rowspan=\"3\" align=\"left\">"},
        {"<span title='say \"hi\"'>x</span>", "<span title=\"say &quot;hi&quot;\">x</span>"},
        {"<span title=\"it's <b>\">x</span>", "<span title=\"it&#39;s &lt;b&gt;\">x</span>"},
        {"<b class=a class=b>", "<b class=\"a\" class=\"b\">"},
        {"<span CLASS = \"x\" >", "<span class=\"x\">"},
        // A self-closed element that is not void is written empty and closed at once.
        {"<b/ class=x>", "<b class=\"x\"></b>"},
        {"<b/>", "<b></b>"},
        {"Text <a href=\"https://example.com/\"/> after", "Text <a href=\"https://example.com/\"></a> after"},
        {"<hr/><img src=\"a.png\"/>", "<hr /><img src=\"a.png\" />"},
        // Character references in values are decoded, then escaped once.
        {"<img src=\"/i?x=1&amp;y=2\">", "<img src=\"/i?x=1&amp;y=2\">"},
        {"<span title=\"&lt;b&gt; &quot;q&quot; &copy; &#x41;&#66; &bogus; a&b\">x</span>",
         "<span title=\"&lt;b&gt; &quot;q&quot; \u00a9 AB &amp;bogus; a&amp;b\">x</span>"},
        {"<a href=\"java&#115;cript:alert(1)\" title=\"&amp;lt;\">t</a>", "<a title=\"&amp;lt;\">t</a>"},
        {"<b onclick>", "<b>"},
        {"</a href=\"javascript:x\">", "</a>"},
        // An unquoted value keeps its "/".
        {"<a href=https://x.org/a/>t</a>", "<a href=\"https://x.org/a/\">t</a>"},
        // Not tags: text with "<" and "&" escaped, ">" and quotes kept.
        {"a < b && c > d", "a &lt; b &amp;&amp; c > d"},
        {"<?php x ?>", "&lt;?php x ?>"},
        {"\"quoted\" 'single'", "\"quoted\" 'single'"},
        {"<b", "&lt;b"},
        {"<", "&lt;"},
        {"<b class=\"open", "&lt;b class=\"open"},
        {"<b class=\"open>", "&lt;b class=\"open>"},
        {"<b =x>", "&lt;b =x>"},
        {"a&nbsp;b &euro;", "a&amp;nbsp;b &amp;euro;"},
        // Comments are dropped, however they close; one that never closes runs to the end.
        {"<!-- note -->", ""},
        {"a <!-- TODO: private --> b", "a  b"},
        {"<!-- <b>not a tag</b> -- still -->x", "x"},
        {"<!-->x<!--->y", "xy"},
        {"<!-- a --!>x", "x"},
        {"a<!-- never closed <b>", "a"},
        {"<!- not a comment -->", "&lt;!- not a comment -->"},
        // Any-script names are names, but not allowed ones.
        {"<straße>", "&lt;straße&gt;"},
        // A tag inside a quoted value of a disallowed tag does not escape the quoting.
        {"<x title=\"<script>\">", "&lt;x title=\"&lt;script&gt;\"&gt;"},
    };
    // The table has no case numbers, so the input is streamed into the failure message to tell
    // which row broke.
    for (const auto& c : cases) {
        EXPECT_EQ(san::sanitize(c.input), c.expected) << "input: " << c.input;
    }
}

// `parseTag` starts at the offset of a "<" and returns the tag plus the offset just past its ">".
// Here it starts at 2; "x " is 2 bytes and the tag through " >" is 29, so `next` is 31, the "r" of
// "rest".
TEST(Sanitizer, ParseTagRecordsAttributesInOrder) {
    auto parsed = san::parseTag("x <A Href='u' open data-x=1 / >rest", 2);
    ASSERT_TRUE(parsed);
    // `tag.raw` keeps the source spelling ("A", "Href") while `name` and attribute names come back
    // lowercased.
    const auto& [tag, next] = *parsed;
    EXPECT_EQ(tag.name, "a");
    EXPECT_FALSE(tag.isClosing);
    // A "/" before ">" marks the tag self-closing even with spaces on both sides of it.
    EXPECT_TRUE(tag.selfClosing);
    ASSERT_EQ(tag.attributes.size(), 3u);
    EXPECT_EQ(tag.attributes[0].first, "href");
    EXPECT_EQ(tag.attributes[0].second, "u");
    EXPECT_EQ(tag.attributes[1].first, "open");
    // A valueless attribute such as "open" holds an empty optional, not an empty string.
    EXPECT_FALSE(tag.attributes[1].second);
    // Only the value of the third attribute is checked; its name, written "data-x", is not.
    EXPECT_EQ(tag.attributes[2].second, "1");
    EXPECT_EQ(tag.raw, "<A Href='u' open data-x=1 / >");
    EXPECT_EQ(next, std::string("x <A Href='u' open data-x=1 / >").size());
    // Each of these yields no tag: a space right after "<", no ">" at all, and "</" with nothing
    // after it.
    EXPECT_FALSE(san::parseTag("< b>", 0));
    EXPECT_FALSE(san::parseTag("<b", 0));
    EXPECT_FALSE(san::parseTag("</", 0));
}

TEST(Sanitizer, URLTest) {
    using san::URLUse;
    const struct {
        const char* url;
        bool safe;
        // The default lets most rows give only address and verdict, and be judged as links.
        URLUse use = URLUse::link;
    } cases[] = {
        {"https://example.com", true},
        {"HTTP://EXAMPLE.COM", true},
        {"mailto:a@b.c", true},
        {"tel:+123", true},
        {"notes/Other.md", true},
        {"Other Note.md", true},
        {"#fn:1", true},
        {"?q=a:b", true},
        {"/abs/path:x", true},
        {"  https://example.com\n", true},
        {"", true},
        // Only what can run script is refused: every other scheme passes, and a colon after
        // something that is no scheme name leaves the address relative.
        {"ftp://example.com", true},
        {"file:///etc/passwd", true},
        {"unknown:thing", true},
        {"zotero://select/items/1", true},
        {"Meeting 10:30.md", true},
        {"2024:notes.md", true},
        {"javascript:alert(1)", false},
        {"JaVaScRiPt:alert(1)", false},
        {"data:text/html,<script>", false},
        {"vbscript:msgbox", false},
        {"VBScript:msgbox", false},
        // data: only for raster images, and only on images.
        {"data:image/png;base64,AAAA", false},
        {"data:image/png;base64,AAAA", true, URLUse::image},
        {"DATA:Image/JPEG;base64,AAAA", true, URLUse::image},
        {"data:image/gif,GIF89a", true, URLUse::image},
        {"data:image/webp;base64,AAAA", true, URLUse::image},
        {"data:image/svg+xml,<svg onload=alert(1)>", false, URLUse::image},
        {"data:image/pngx;base64,AAAA", false, URLUse::image},
        {"data:image/png", false, URLUse::image},
        {"data:text/html;base64,PHNjcmlwdD4=", false, URLUse::image},
        {"&#x64;ata:text/html,x", false, URLUse::image},
        {"javascript:alert(1)//image/png", false, URLUse::image},
        {" \t\njavascript:alert(1)", false},
        {"java\tscript:alert(1)", false},
        {"java\nscript:alert(1)", false},
        {"java\rscript:alert(1)", false},
        {"java script:alert(1)", false},
        {"\x01javascript:alert(1)", false},
        {"java\u200Bscript:alert(1)", false},
        {"\u00A0javascript:alert(1)", false},
        {"javascript&colon;alert(1)", false},
        {"javascript&#58;alert(1)", false},
        {"javascript&#x3A;alert(1)", false},
        {"javascript&#0000058alert(1)", false},
        {"&#106;avascript:alert(1)", false},
        {"jav&#x61;script:alert(1)", false},
        {"jav&#x09;ascript:alert(1)", false},
        {"java&Tab;script:alert(1)", false},
        {"javascript&amp;#58;alert(1)", false},
        {"&#x64;ata:text/html,x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(san::isSafeURL(std::string(c.url), c.use), c.safe)
            << "url: " << c.url << (c.use == URLUse::image ? " (image)" : " (link)");
    }
    // The explicit length 20 keeps the embedded NUL; built from the literal alone, the string
    // would end after "java".
    EXPECT_FALSE(san::isSafeURL(std::string("java\0script:alert(1)", 20)));
}

// Each address goes in both as a double-quoted link `href` and a single-quoted image `src`. Both
// attributes must vanish while the tags stay, whatever the quoting or entity spelling.
TEST(Sanitizer, HostileHrefsNeverReachTheOutput) {
    const char* hrefs[] = {"javascript:alert(1)", " JAVASCRIPT:alert(1)", "java&#x0A;script:alert(1)",
                           "&#x6A;avascript:alert(1)", "data:text/html;base64,PHNjcmlwdD4=", "vbscript:x"};
    for (const char* href : hrefs) {
        std::string html = std::string("<a href=\"") + href + "\">x</a><img src='" + href + "'>";
        EXPECT_EQ(san::sanitize(html), "<a>x</a><img>") << href;
    }
}

// Reverses only the three escapes the sanitizer applies to text, in one left-to-right pass.
// Replaced text is never rescanned, so "&amp;lt;" becomes "&lt;", not "<". Near the end, `compare`
// with a count past the string's size compares only the shorter tail, which never equals, so the
// last bytes are copied as they are.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s.compare(i, 4, "&lt;") == 0) {
            out += '<';
            i += 4;
        } else if (s.compare(i, 4, "&gt;") == 0) {
            out += '>';
            i += 4;
        } else if (s.compare(i, 5, "&amp;") == 0) {
            out += '&';
            i += 5;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// Many "<" whose tags never close, or close far away, must stay cheap: each is decided without
// rescanning the rest of the text. With disallowed names everything comes out as text.
TEST(Sanitizer, ManyOpenTagsInLargeInputs) {
    // Each unit is repeated and then a tail is added that could close the last opener (">" or a
    // quote) or start another ("<"). Because "x" is no allowed tag, even a tag that parses must
    // come out as escaped text.
    const struct {
        std::string unit;
        std::string tail;
    } cases[] = {
        {"<", ""},
        {"<x ", ""},
        {"<x b", ">"},
        {"<x y='", ">"},
        {"<x y=\"z' ", ">"},
        {"<x c=d e ", "\">"},
        {"<x title=\"", "<"},
        {"<x y=", ">"},
        {"<x y= '<x ", ">"},
    };
    for (const auto& c : cases) {
        std::string html;
        // With 100000 copies, "<x " alone makes 300000 bytes holding 100000 "<".
        for (int i = 0; i < 100000; ++i) html += c.unit;
        html += c.tail;
        std::string out = san::sanitize(html);
        // No "<" may remain: every one, whether the start of a tag or bare text, must be escaped.
        EXPECT_EQ(out.find('<'), std::string::npos) << c.unit;
        // Round-tripping through `unescape` shows nothing was dropped, added or reordered besides
        // the escapes. Using `EXPECT_TRUE` rather than `EXPECT_EQ` keeps a failure from printing
        // two multi-megabyte strings.
        EXPECT_TRUE(unescape(out) == html) << c.unit;
    }
}

// These inputs mix tags, quotes and handlers in ways meant to confuse a tag reader; whatever comes
// out must re-parse as clean tags.
TEST(Sanitizer, OutputHoldsOnlyAllowedTagsAndAttributes) {
    const char* inputs[] = {
        "<scr<script>ipt>alert(1)</script>",
        "<<script>>",
        "<img src=x onerror=alert(1)//>",
        "<a href='x' <script>>",
        "<svg><animate onbegin=alert(1) attributeName=x dur=1s>",
        "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
        "<b title=\"\"><script>x</script>\">",
        "<a\thref=javascript:alert(1)>x</a>",
        "<a href=java&#x09;script:alert(1)>x</a>",
        "<img/src=x/onerror=alert(1)>",
        "<a href=\"x\"onmouseover=\"alert(1)\">x</a>",
        "<img src=`x`onerror=alert(1)>",
        "<p style=\"background:url(javascript:alert(1))\">",
        "<A HREF=\"&#x6A;avascript:alert(1)\">x</A>",
    };
    // Only names are checked here; a name on the list may still be refused on a given tag, which
    // the fragment table covers.
    const std::string allowedAttributes[] = {"title", "class",   "href",    "src",   "alt",  "width", "height",
                                             "colspan", "rowspan", "align", "scope", "open", "start"};
    for (const char* input : inputs) {
        std::string out = san::sanitize(input);
        // Each "<" left in the output must open a tag `parseTag` accepts, since escaped text
        // carries "&lt;" instead.
        for (std::size_t p = out.find('<'); p != std::string::npos; p = out.find('<', p + 1)) {
            auto tag = san::parseTag(out, p);
            ASSERT_TRUE(tag) << input << " -> " << out;
            // Only these five names are accepted because they are the only allowed tags these
            // inputs contain, not the whole allow list.
            EXPECT_TRUE(tag->first.name == "a" || tag->first.name == "b" || tag->first.name == "img" ||
                        tag->first.name == "table" || tag->first.name == "p")
                << out;
            for (const auto& [name, value] : tag->first.attributes) {
                EXPECT_NE(std::find(std::begin(allowedAttributes), std::end(allowedAttributes), name),
                          std::end(allowedAttributes))
                    << out;
                // A valueless "href" or "src" has nothing to check; with a value, "src" is judged
                // as an image address and "href" as a link.
                if ((name == "href" || name == "src") && value) {
                    EXPECT_TRUE(san::isSafeURL(*value, name == "src" ? san::URLUse::image : san::URLUse::link)) << out;
                }
            }
            // Setting `p` one before the tag's end makes the next `find(p + 1)` start exactly at
            // the byte after ">", so a tag right after another, as in "<b><a>", is still visited.
            p = tag->second - 1;
        }
    }
}
