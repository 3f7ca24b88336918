#include "kit/markdown/callout.hpp"
#include "kit/markdown/code_fence.hpp"
#include "kit/markdown/html_renderer.hpp"
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/markdown/parser.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_map>

namespace welmora {
namespace {

struct Case {
    const char* markdown;
    const char* html;
};

std::string renderBody(std::string_view markdown) {
    MarkdownDocument document = MarkdownParser::parse(markdown);
    return HTMLRenderer::render(document.root()).html;
}

void expectRenders(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c) EXPECT_EQ(renderBody(c->markdown), c->html) << "input: " << c->markdown;
}

TEST(CodeFence, ParsesInfoStrings) {
    struct FenceCase {
        const char* info;
        CodeFence fence;
    };
    const FenceCase cases[] = {
        {"", {"", std::nullopt, std::nullopt}},
        {"  \t ", {"", std::nullopt, std::nullopt}},
        {"json:config.json {2}", {"json", "config.json", "2"}},
        {"yaml {1,3-5}", {"yaml", std::nullopt, "1,3-5"}},
        {":notes.txt", {"", "notes.txt", std::nullopt}},
        {"swift:", {"swift", std::nullopt, std::nullopt}},
        {"{4}", {"", std::nullopt, "4"}},
        {"js title=x", {"js", std::nullopt, std::nullopt}},
        {"py { }", {"py", std::nullopt, std::nullopt}},
        {"py }3{", {"py", std::nullopt, std::nullopt}},
        {"py {3", {"py", std::nullopt, std::nullopt}},
        {"Rust:src/main.rs:extra {7} title", {"Rust", "src/main.rs:extra", "7"}},
        {"a{1}b c", {"ab", std::nullopt, "1"}},
    };
    for (const FenceCase& c : cases) EXPECT_EQ(CodeFence::parse(c.info), c.fence) << c.info;
}

TEST(Callout, ParsesHeads) {
    struct CalloutCase {
        const char* line;
        std::optional<Callout> callout;
    };
    const CalloutCase cases[] = {
        {"[!tip]- Foldable tip", Callout{"tip", "Foldable tip", true}},
        {"[!note]", Callout{"note", "", std::nullopt}},
        {"[!WARNING] Careful", Callout{"WARNING", "Careful", std::nullopt}},
        {"[! faq ]+  Open  ", Callout{"faq", "Open", false}},
        {"[!x]*title", Callout{"x", "*title", std::nullopt}},
        {"[!a]\nnext line", Callout{"a", "", std::nullopt}},
        {"[!]", std::nullopt},
        {"[! ]", std::nullopt},
        {"[note]", std::nullopt},
        {"[!note", std::nullopt},
        {"x[!note]", std::nullopt},
    };
    for (const CalloutCase& c : cases) EXPECT_EQ(Callout::parse(c.line), c.callout) << c.line;
}

TEST(HTMLRenderer, Blocks) {
    const Case cases[] = {
        {"Hello\nworld", "<p>Hello\nworld</p>\n"},
        {"a  \nb", "<p>a<br />\nb</p>\n"},
        {"# Setup\n## Setup\n### Setup 1", "<h1 id=\"setup\">Setup</h1>\n<h2 id=\"setup-1\">Setup</h2>\n<h3 id=\"setup-1-1\">Setup 1</h3>\n"},
        {"# Use `git` *now*", "<h1 id=\"use-git-now\">Use <code>git</code> <em>now</em></h1>\n"},
        {"Title\n=====", "<h1 id=\"title\">Title</h1>\n"},
        {"---", "<hr />\n"},
        {"> quoted\n> text", "<blockquote>\n<p>quoted\ntext</p>\n</blockquote>\n"},
        {"- a\n- b", "<ul>\n<li><p>a</p>\n</li>\n<li><p>b</p>\n</li>\n</ul>\n"},
        {"- a\n\n- b", "<ul>\n<li><p>a</p>\n</li>\n<li><p>b</p>\n</li>\n</ul>\n"},
        {"1. x", "<ol>\n<li><p>x</p>\n</li>\n</ol>\n"},
        {"3. x", "<ol start=\"3\">\n<li><p>x</p>\n</li>\n</ol>\n"},
        {"0. x", "<ol start=\"0\">\n<li><p>x</p>\n</li>\n</ol>\n"},
        {"- [x] done\n- [ ] open",
         "<ul>\n<li class=\"task-list-item\"><input type=\"checkbox\" disabled checked /> <p>done</p>\n</li>\n"
         "<li class=\"task-list-item\"><input type=\"checkbox\" disabled /> <p>open</p>\n</li>\n</ul>\n"},
        // Figures: an image alone in its paragraph.
        {"![A cat](cat.png)", "<figure><img src=\"cat.png\" loading=\"lazy\" alt=\"A cat\" /><figcaption>A cat</figcaption></figure>\n"},
        {"![](cat.png)", "<figure><img src=\"cat.png\" loading=\"lazy\" alt=\"\" /></figure>\n"},
        {"![a *b* & c](x.png \"T\")",
         "<figure><img src=\"x.png\" loading=\"lazy\" alt=\"a b &amp; c\" title=\"T\" /><figcaption>a b &amp; c</figcaption></figure>\n"},
        {"see ![c](c.png)", "<p>see <img src=\"c.png\" loading=\"lazy\" alt=\"c\" /></p>\n"},
        {"[![c](c.png)](x.md)", "<p><a href=\"x.md\"><img src=\"c.png\" loading=\"lazy\" alt=\"c\" /></a></p>\n"},
    };
    expectRenders(std::begin(cases), std::end(cases));
}

TEST(HTMLRenderer, CodeBlocks) {
    const Case cases[] = {
        {"```json:config.json {2}\n{\"a\": 1}\n```",
         "<pre data-lang=\"json\" data-file=\"config.json\" data-hl=\"2\"><code class=\"language-json\">{\"a\": 1}\n</code></pre>\n"},
        {"```yaml {1,3-5}\nk: v\n```", "<pre data-lang=\"yaml\" data-hl=\"1,3-5\"><code class=\"language-yaml\">k: v\n</code></pre>\n"},
        {"```:notes.txt\nx\n```", "<pre data-file=\"notes.txt\"><code>x\n</code></pre>\n"},
        {"```{4}\nx\n```", "<pre><code>x\n</code></pre>\n"},
        {"```MerMaid\ngraph TD; A-->B\n```", "<pre class=\"mermaid\">graph TD; A--&gt;B\n</pre>\n"},
        {"```js title=x\n<b>\n```", "<pre data-lang=\"js\"><code class=\"language-js\">&lt;b&gt;\n</code></pre>\n"},
        {"    indented \"code\"\n", "<pre><code>indented \"code\"\n</code></pre>\n"},
        {"```a\"b\n```", "<pre data-lang=\"a&quot;b\"><code class=\"language-a&quot;b\"></code></pre>\n"},
    };
    expectRenders(std::begin(cases), std::end(cases));
}

TEST(HTMLRenderer, Callouts) {
    const Case cases[] = {
        {"> [!tip]- Foldable tip\n> body",
         "<details class=\"callout callout-tip\" data-callout=\"tip\">\n<summary class=\"callout-title\">Foldable tip</summary>\n"
         "<div class=\"callout-body\">\n<p>body</p>\n</div>\n</details>\n"},
        {"> [!faq]+ Open one",
         "<details class=\"callout callout-faq\" data-callout=\"faq\" open>\n<summary class=\"callout-title\">Open one</summary>\n"
         "<div class=\"callout-body\">\n</div>\n</details>\n"},
        {"> [!note]", "<div class=\"callout callout-note\" data-callout=\"note\">\n<div class=\"callout-title\">Note</div>\n"
                      "<div class=\"callout-body\">\n</div>\n</div>\n"},
        {"> [!WARNING] Careful\n>\n> Second paragraph",
         "<div class=\"callout callout-warning\" data-callout=\"warning\">\n<div class=\"callout-title\">Careful</div>\n"
         "<div class=\"callout-body\">\n<p>Second paragraph</p>\n</div>\n</div>\n"},
        {"> [!my-type two]", "<div class=\"callout callout-my-type two\" data-callout=\"my-type two\">\n"
                             "<div class=\"callout-title\">My-type Two</div>\n<div class=\"callout-body\">\n</div>\n</div>\n"},
        // Head line followed by more lines of the same paragraph: they open the body.
        {"> [!info] Head\n> line *two*\n> three",
         "<div class=\"callout callout-info\" data-callout=\"info\">\n<div class=\"callout-title\">Head</div>\n"
         "<div class=\"callout-body\">\n<p>line <em>two</em>\nthree</p>\n</div>\n</div>\n"},
        // The rest of the head line after its first text run is kept in the title, not dropped.
        {"> [!tip] Use *this* `one`\n> body",
         "<div class=\"callout callout-tip\" data-callout=\"tip\">\n<div class=\"callout-title\">Use <em>this</em> <code>one</code></div>\n"
         "<div class=\"callout-body\">\n<p>body</p>\n</div>\n</div>\n"},
        {"> [!tip] **Bold title**",
         "<div class=\"callout callout-tip\" data-callout=\"tip\">\n<div class=\"callout-title\"><strong>Bold title</strong></div>\n"
         "<div class=\"callout-body\">\n</div>\n</div>\n"},
        // A heading inside a callout draws on the same id counter as the rest of the note.
        {"# Intro\n> [!note]\n> # Intro",
         "<h1 id=\"intro\">Intro</h1>\n<div class=\"callout callout-note\" data-callout=\"note\">\n<div class=\"callout-title\">Note</div>\n"
         "<div class=\"callout-body\">\n<h1 id=\"intro-1\">Intro</h1>\n</div>\n</div>\n"},
        {"> [!]", "<blockquote>\n<p>[!]</p>\n</blockquote>\n"},
        {"> [! ]", "<blockquote>\n<p>[! ]</p>\n</blockquote>\n"},
        {"> [note]", "<blockquote>\n<p>[note]</p>\n</blockquote>\n"},
        {"> *[!note]*", "<blockquote>\n<p><em>[!note]</em></p>\n</blockquote>\n"},
        {"> # [!note]", "<blockquote>\n<h1 id=\"note\">[!note]</h1>\n</blockquote>\n"},
    };
    expectRenders(std::begin(cases), std::end(cases));
}

TEST(HTMLRenderer, TablesAndSpans) {
    const std::string head = "| h1 | h2 | h3 |\n|:--|:-:|--:|\n";
    auto table = [](const std::string& rows) {
        return "<div class=\"welmora-table\">\n<table>\n<thead>\n<tr>\n<th align=\"left\">h1</th>\n<th align=\"center\">h2</th>\n"
               "<th align=\"right\">h3</th>\n</tr>\n</thead>\n" +
               rows + "</table>\n</div>\n";
    };
    struct TableCase {
        std::string rows;
        std::string html;
    };
    const TableCase cases[] = {
        {"", table("")},
        {"| a | b | c |\n", table("<tbody>\n<tr>\n<td align=\"left\">a</td>\n<td align=\"center\">b</td>\n<td align=\"right\">c</td>\n</tr>\n</tbody>\n")},
        // Adjacent pipes widen the cell on their left; the next cell keeps its own column's alignment.
        {"| a || c |\n", table("<tbody>\n<tr>\n<td align=\"left\" colspan=\"2\">a</td>\n<td align=\"right\">c</td>\n</tr>\n</tbody>\n")},
        {"| a |||\n", table("<tbody>\n<tr>\n<td align=\"left\" colspan=\"3\">a</td>\n</tr>\n</tbody>\n")},
        // A cell of spaces is an ordinary empty cell; the first cell is never a marker.
        {"| | x | y |\n", table("<tbody>\n<tr>\n<td align=\"left\"></td>\n<td align=\"center\">x</td>\n<td align=\"right\">y</td>\n</tr>\n</tbody>\n")},
        {"|| x | y |\n", table("<tbody>\n<tr>\n<td align=\"left\"></td>\n<td align=\"center\">x</td>\n<td align=\"right\">y</td>\n</tr>\n</tbody>\n")},
        // "^" joins the nearest cell above in its column.
        {"| a | b | c |\n| ^ | x | ^ |\n",
         table("<tbody>\n<tr>\n<td align=\"left\" rowspan=\"2\">a</td>\n<td align=\"center\">b</td>\n<td align=\"right\" rowspan=\"2\">c</td>\n</tr>\n"
               "<tr>\n<td align=\"center\">x</td>\n</tr>\n</tbody>\n")},
        {"| a | b | c |\n| ^ | x | y |\n| ^ | z | w |\n",
         table("<tbody>\n<tr>\n<td align=\"left\" rowspan=\"3\">a</td>\n<td align=\"center\">b</td>\n<td align=\"right\">c</td>\n</tr>\n"
               "<tr>\n<td align=\"center\">x</td>\n<td align=\"right\">y</td>\n</tr>\n<tr>\n<td align=\"center\">z</td>\n<td align=\"right\">w</td>\n</tr>\n</tbody>\n")},
        // A "^" in the first body row joins the header cell.
        {"| ^ | b | c |\n",
         "<div class=\"welmora-table\">\n<table>\n<thead>\n<tr>\n<th align=\"left\" rowspan=\"2\">h1</th>\n<th align=\"center\">h2</th>\n"
         "<th align=\"right\">h3</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td align=\"center\">b</td>\n<td align=\"right\">c</td>\n</tr>\n</tbody>\n</table>\n</div>\n"},
        // Short rows are padded, long rows cut; an escaped pipe is text.
        {"| a |\n| 1 | 2 | 3 | 4 |\n| x \\| y | z | w |\n",
         table("<tbody>\n<tr>\n<td align=\"left\">a</td>\n<td align=\"center\"></td>\n<td align=\"right\"></td>\n</tr>\n"
               "<tr>\n<td align=\"left\">1</td>\n<td align=\"center\">2</td>\n<td align=\"right\">3</td>\n</tr>\n"
               "<tr>\n<td align=\"left\">x | y</td>\n<td align=\"center\">z</td>\n<td align=\"right\">w</td>\n</tr>\n</tbody>\n")},
        // Inline content in cells, footnote-free: emphasis, code with a pipe.
        {"| *a* | `b` | [c](c.md) |\n",
         table("<tbody>\n<tr>\n<td align=\"left\"><em>a</em></td>\n<td align=\"center\"><code>b</code></td>\n<td align=\"right\"><a href=\"c.md\">c</a></td>\n</tr>\n</tbody>\n")},
    };
    for (const TableCase& c : cases) EXPECT_EQ(renderBody(head + c.rows), c.html) << c.rows;

    // Spans in a header row, and a "^" in the header that joins nothing and is not written.
    EXPECT_EQ(renderBody("| a || ^ |\n|---|---|---|\n"),
              "<div class=\"welmora-table\">\n<table>\n<thead>\n<tr>\n<th colspan=\"2\">a</th>\n</tr>\n</thead>\n</table>\n</div>\n");
    // A table inside a block quote keeps its spans.
    EXPECT_EQ(renderBody("> | a | b |\n> |---|---|\n> | x || \n"),
              "<blockquote>\n<div class=\"welmora-table\">\n<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n"
              "<tbody>\n<tr>\n<td colspan=\"2\">x</td>\n</tr>\n</tbody>\n</table>\n</div>\n</blockquote>\n");
}

TEST(HTMLRenderer, Inlines) {
    const Case cases[] = {
        {"*a* **b** ~~c~~ `d<e>`", "<p><em>a</em> <strong>b</strong> <del>c</del> <code>d&lt;e&gt;</code></p>\n"},
        {"a & b < c > d", "<p>a &amp; b &lt; c &gt; d</p>\n"},
        {"\"Hi\" -- it's ...", "<p>“Hi” – it’s …</p>\n"},
        // Highlights.
        {"==key idea==", "<p><mark>key idea</mark></p>\n"},
        {"== spaced ==", "<p>== spaced ==</p>\n"},
        {"==a ==b==", "<p>==a <mark>b</mark></p>\n"},
        {"==x=y==", "<p><mark>x=y</mark></p>\n"},
        {"a ==word", "<p>a ==word</p>\n"},
        {"==a & b== ==x #t==", "<p><mark>a &amp; b</mark> <mark>x #t</mark></p>\n"},
        // A highlight holds emphasis, links, code and math when its closing marks follow them on
        // the same line; tags stay text inside it.
        {"==text with *em*==", "<p><mark>text with <em>em</em></mark></p>\n"},
        {"==*em*== and a ==**b** `c` d== e", "<p><mark><em>em</em></mark> and a <mark><strong>b</strong> <code>c</code> d</mark> e</p>\n"},
        {"==*x* [[Note]] #tag $y$==#after", "<p><mark><em>x</em> <a class=\"wikilink\" data-target=\"Note\" href=\"#\">Note</a> #tag $y$</mark>#after</p>\n"},
        {"==*a* it's \"b\"== #tag", "<p><mark><em>a</em> it\u2019s \u201cb\u201d</mark> <a class=\"welmora-tag-inline\" data-tag=\"tag\" href=\"#\">#tag</a></p>\n"},
        {"==a <b>x *y*== z", "<p><mark>a <b>x <em>y</em></b></mark> z</p>\n"},
        {"==a *b* ==c==", "<p>==a <em>b</em> <mark>c</mark></p>\n"},
        {"==a *b* == c", "<p>==a <em>b</em> == c</p>\n"},
        {"== a *b*==", "<p>== a <em>b</em>==</p>\n"},
        {"==a *b*\nc==", "<p>==a <em>b</em>\nc==</p>\n"},
        {"==a *b==* c", "<p>==a <em>b==</em> c</p>\n"},
        // Tags.
        {"#project/alpha-1 x", "<p><a class=\"welmora-tag-inline\" data-tag=\"project/alpha-1\" href=\"#\">#project/alpha-1</a> x</p>\n"},
        {"#1st a#b ##double", "<p>#1st a#b ##double</p>\n"},
        {"x #Tag_2.", "<p>x <a class=\"welmora-tag-inline\" data-tag=\"tag_2\" href=\"#\">#Tag_2</a>.</p>\n"},
        // The run ends where the tag index ends it: "_" with a combining mark is no "_".
        {"#x_\u0301y", "<p><a class=\"welmora-tag-inline\" data-tag=\"x\" href=\"#\">#x</a>_\u0301y</p>\n"},
        {"[[Note]]#tag", "<p><a class=\"wikilink\" data-target=\"Note\" href=\"#\">Note</a><a class=\"welmora-tag-inline\" data-tag=\"tag\" href=\"#\">#tag</a></p>\n"},
        {"#tag \"quoted\"", "<p><a class=\"welmora-tag-inline\" data-tag=\"tag\" href=\"#\">#tag</a> “quoted”</p>\n"},
        {"é #café ü", "<p>é <a class=\"welmora-tag-inline\" data-tag=\"café\" href=\"#\">#café</a> ü</p>\n"},
        // Characters, not bytes: combining marks stay with their letter.
        {"==e\u0301t\u00e9== #e\u0301t\u00e9 ~#x", "<p><mark>e\u0301t\u00e9</mark> <a class=\"welmora-tag-inline\" data-tag=\"e\u0301t\u00e9\" href=\"#\">#e\u0301t\u00e9</a> ~#x</p>\n"},
        {"=\u0301=x== \u00e9#t \u3000#t", "<p>=\u0301=x== \u00e9#t \u3000<a class=\"welmora-tag-inline\" data-tag=\"t\" href=\"#\">#t</a></p>\n"},
        // Wikilinks and embeds.
        {"[[Note#Intro|read this]]", "<p><a class=\"wikilink\" data-target=\"Note\" data-heading=\"Intro\" href=\"#\">read this</a></p>\n"},
        {"[[Note#^abc]]", "<p><a class=\"wikilink\" data-target=\"Note\" data-block=\"abc\" href=\"#\">Note</a></p>\n"},
        {"![[diagram.svg]]", "<p><img class=\"wikilink-embed\" src=\"diagram.svg\" alt=\"diagram.svg\" /></p>\n"},
        {"![[Other Note]]", "<div class=\"embed-placeholder\" data-target=\"Other Note\">Other Note</div>\n"},
        {"![[Report.PDF]]", "<div class=\"embed-placeholder\" data-target=\"Report.PDF\">Report.PDF</div>\n"},
        {"[[a & b|x<y]]", "<p><a class=\"wikilink\" data-target=\"a &amp; b\" href=\"#\">x&lt;y</a></p>\n"},
        // An embed loads the file typed and a link names the note typed, not the parser's
        // typographic form of the name, and both show that name as typed; a link's own text
        // (after "|") is prose and stays typographic.
        {"![[It's a photo.png]] ![[a--b \"c\".png]] [[It's]] [[quote\"s]] [[It's|it's \"here\"]]",
         "<p><img class=\"wikilink-embed\" src=\"It&#39;s a photo.png\" alt=\"It&#39;s a photo.png\" /> "
         "<img class=\"wikilink-embed\" src=\"a--b &quot;c&quot;.png\" alt=\"a--b &quot;c&quot;.png\" /> "
         "<a class=\"wikilink\" data-target=\"It&#39;s\" href=\"#\">It's</a> "
         "<a class=\"wikilink\" data-target=\"quote&quot;s\" href=\"#\">quote\"s</a> "
         "<a class=\"wikilink\" data-target=\"It&#39;s\" href=\"#\">it\u2019s \u201chere\u201d</a></p>\n"},
        {"`[[code]]`", "<p><code>[[code]]</code></p>\n"},
        // Links.
        {"[s](https://x.org/?a=1&b=2)", "<p><a href=\"https://x.org/?a=1&amp;b=2\" class=\"external\" rel=\"noopener\">s</a></p>\n"},
        {"[m](mailto:a@b.c) [t](tel:123)",
         "<p><a href=\"mailto:a@b.c\" class=\"external\" rel=\"noopener\">m</a> <a href=\"tel:123\" class=\"external\" rel=\"noopener\">t</a></p>\n"},
        {"[o](other.md) [s](#section) [e]()", "<p><a href=\"other.md\">o</a> <a href=\"#section\">s</a> <a href=\"\">e</a></p>\n"},
        {"[*x*](a.md \"T\")", "<p><a href=\"a.md\"><em>x</em></a></p>\n"},
        // Addresses that can run script never reach an href or a src.
        {"[x](javascript:alert(1))", "<p><a>x</a></p>\n"},
        {"[x](JavaScript:alert(1)) [y](data:text/html,hi) [z](vbscript:x) [d](data:image/png;base64,AA)",
         "<p><a>x</a> <a>y</a> <a>z</a> <a>d</a></p>\n"},
        {"<javascript:alert(1)>", "<p><a>javascript:alert(1)</a></p>\n"},
        {"a ![i](javascript:x) ![s](data:image/svg+xml,x)", "<p>a <img loading=\"lazy\" alt=\"i\" /> <img loading=\"lazy\" alt=\"s\" /></p>\n"},
        {"![[javascript:alert(1).png]]", "<p><img class=\"wikilink-embed\" alt=\"javascript:alert(1).png\" /></p>\n"},
        // Every other address is written: other schemes lead outside, a colon in a file name
        // does not make a scheme, and raster images may be inline data.
        {"[w](ftp://h/f) [z](zotero://select/items/1) [u](foo:bar)",
         "<p><a href=\"ftp://h/f\" class=\"external\" rel=\"noopener\">w</a> <a href=\"zotero://select/items/1\" "
         "class=\"external\" rel=\"noopener\">z</a> <a href=\"foo:bar\" class=\"external\" rel=\"noopener\">u</a></p>\n"},
        {"[a](<Meeting 10:30.md>) [b](notes/10:30.md)", "<p><a href=\"Meeting 10:30.md\">a</a> <a href=\"notes/10:30.md\">b</a></p>\n"},
        {"a ![j](data:image/png;base64,AA)", "<p>a <img src=\"data:image/png;base64,AA\" loading=\"lazy\" alt=\"j\" /></p>\n"},
        {"![[Photo 10:30.png]]", "<p><img class=\"wikilink-embed\" src=\"Photo 10:30.png\" alt=\"Photo 10:30.png\" /></p>\n"},
        {"[x][r]\n\n[r]: javascript:void(0)", "<p><a>x</a></p>\n"},
        // Raw HTML.
        {"a <b>bold</b> <script>x</script>", "<p>a <b>bold</b> &lt;script&gt;x&lt;/script&gt;</p>\n"},
    };
    expectRenders(std::begin(cases), std::end(cases));
}

// Math reaches the page's math script exactly as written, escaped for HTML only; code and prose
// around it are rendered as ever.
// Smart typography is for prose: what the note escapes, the addresses of autolinks, wikilink
// targets and tags stay as typed, wherever in the document they stand.
TEST(HTMLRenderer, ALoneHyphenIsNeverReadAsAMadeDash) {
    // The typed text of a node is looked for around the parser's column; a lone hyphen met there
    // where the parser made a dash once asked for billions of dashes. The NUL shifts the column.
    EXPECT_EQ(renderBody(std::string("- -[\n--[[m\0--d]]", 16)),
              "<ul>\n<li><p>-[\n\u2013<a class=\"wikilink\" data-target=\"m\uFFFD--d\" href=\"#\">m\uFFFD--d</a></p>\n</li>\n</ul>\n");
}

TEST(HTMLRenderer, TypographyIsForProseOnly) {
    const Case cases[] = {
        {"\\\"escaped\\\" and \"curled\"", "<p>\"escaped\" and \u201ccurled\u201d</p>\n"},
        {"it\\'s \\-\\- a\\.\\.\\. it's -- a...", "<p>it's -- a... it\u2019s \u2013 a\u2026</p>\n"},
        {"&quot;entity&quot; &amp;--", "<p>\"entity\" &amp;\u2013</p>\n"},
        {"<http://a--b...c/'d'> and <a--b@example.org>",
         "<p><a href=\"http://a--b...c/&#39;d&#39;\" class=\"external\" rel=\"noopener\">http://a--b...c/'d'</a> and "
         "<a href=\"mailto:a--b@example.org\" class=\"external\" rel=\"noopener\">a--b@example.org</a></p>\n"},
        {"[[Don't panic]] and [[It's -- \"done\"...#Part's|what's -- \"next\"]]",
         "<p><a class=\"wikilink\" data-target=\"Don&#39;t panic\" href=\"#\">Don't panic</a> and "
         "<a class=\"wikilink\" data-target=\"It&#39;s -- &quot;done&quot;...\" data-heading=\"Part&#39;s\" href=\"#\">"
         "what\u2019s \u2013 \u201cnext\u201d</a></p>\n"},
        {"#tag--x, #a---b and #c----d--e then -- prose",
         "<p><a class=\"welmora-tag-inline\" data-tag=\"tag--x\" href=\"#\">#tag--x</a>, "
         "<a class=\"welmora-tag-inline\" data-tag=\"a---b\" href=\"#\">#a---b</a> and "
         "<a class=\"welmora-tag-inline\" data-tag=\"c----d--e\" href=\"#\">#c----d--e</a> then \u2013 prose</p>\n"},
        // Inside containers and on a paragraph's later, indented lines.
        {"> quote \"q\"\n>   [[Don't]] #t--u\n\n- item \"i\"\n     [[It's]] #v--w\n\n| [[A'b]] | #x--y |\n|---|---|\n",
         "<blockquote>\n<p>quote \u201cq\u201d\n<a class=\"wikilink\" data-target=\"Don&#39;t\" href=\"#\">Don't</a> "
         "<a class=\"welmora-tag-inline\" data-tag=\"t--u\" href=\"#\">#t--u</a></p>\n</blockquote>\n"
         "<ul>\n<li><p>item \u201ci\u201d\n<a class=\"wikilink\" data-target=\"It&#39;s\" href=\"#\">It's</a> "
         "<a class=\"welmora-tag-inline\" data-tag=\"v--w\" href=\"#\">#v--w</a></p>\n</li>\n</ul>\n"
         "<div class=\"welmora-table\">\n<table>\n<thead>\n<tr>\n"
         "<th><a class=\"wikilink\" data-target=\"A&#39;b\" href=\"#\">A'b</a></th>\n"
         "<th><a class=\"welmora-tag-inline\" data-tag=\"x--y\" href=\"#\">#x--y</a></th>\n"
         "</tr>\n</thead>\n</table>\n</div>\n"},
        {"*em* \"q\" [[Don't]]\t\"x\" #k--l", "<p><em>em</em> \u201cq\u201d <a class=\"wikilink\" data-target=\"Don&#39;t\" href=\"#\">"
                                              "Don't</a>\t\u201cx\u201d <a class=\"welmora-tag-inline\" data-tag=\"k--l\" href=\"#\">#k--l</a></p>\n"},
    };
    expectRenders(std::begin(cases), std::end(cases));

    // The renderer's typography where the parser had none (a paragraph of thousands of quotes):
    // prose is curled, the targets are as typed, the autolink too.
    std::string many = "[[Don't]] #t--u <http://a--b> \"q\" --";
    for (int i = 0; i < 5000; ++i) many += " 'x'";
    const std::string html = renderBody(many);
    EXPECT_TRUE(html.starts_with("<p><a class=\"wikilink\" data-target=\"Don&#39;t\" href=\"#\">Don't</a> "
                                 "<a class=\"welmora-tag-inline\" data-tag=\"t--u\" href=\"#\">#t--u</a> "
                                 "<a href=\"http://a--b\" class=\"external\" rel=\"noopener\">http://a--b</a> \u201cq\u201d \u2013 \u2018x\u2019"))
        << html.substr(0, 400);
}

// Anchors never nest: inside a link's text, wikilinks, tags, footnote references, autolinks and
// raw anchors are text; the same holds inside a raw anchor. A link made inside brackets leaves
// the brackets opened before it as text, whatever brackets follow it.
TEST(HTMLRenderer, LinksNeverNest) {
    const std::unordered_map<std::string, int> numbers = {{"1", 1}};
    const Case cases[] = {
        {"[a [[W]] [[W|alias]] #tag b[^1]](u) [[W]]",
         "<p><a href=\"u\">a W alias #tag b<sup class=\"footnote-ref\" id=\"fnref-1\">1</sup></a> "
         "<a class=\"wikilink\" data-target=\"W\" href=\"#\">W</a></p>\n"},
        {"[a <http://x.y> b](http://z)", "<p><a href=\"http://z\" class=\"external\" rel=\"noopener\">a http://x.y b</a></p>\n"},
        {"<a href=\"x\">[m](n) [[W]]</a> [o](p)", "<p><a href=\"x\">m W</a> <a href=\"p\">o</a></p>\n"},
        {"[p <a href=\"q\">r</a> s](t)", "<p><a href=\"t\">p r s</a></p>\n"},
        {"[*em [[W]]*](u)", "<p><a href=\"u\"><em>em W</em></a></p>\n"},
        {"[a [b](c) [d] e](f)", "<p>[a <a href=\"c\">b</a> [d] e](f)</p>\n"},
        {"[a [b](c) [d](g) e](f)", "<p>[a <a href=\"c\">b</a> <a href=\"g\">d</a> e](f)</p>\n"},
    };
    for (const Case& c : cases) {
        MarkdownDocument document = MarkdownParser::parse(c.markdown);
        EXPECT_EQ(HTMLRenderer::render(document.root(), {.footnoteNumbers = &numbers}).html, c.html) << "input: " << c.markdown;
    }
}

// An embed of a note is a block: never inside a paragraph; an empty alternative text is kept.
TEST(HTMLRenderer, EmbedsStandBetweenParagraphsAndImagesKeepTheirAlt) {
    const std::string note = "<div class=\"embed-placeholder\" data-target=\"Note\">Note</div>";
    const std::string inline_ = "<span class=\"embed-placeholder\" data-target=\"Note\">Note</span>";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"![[Note]]", note + "\n"},
        {"![[Note]]\n![[Note]]", note + "\n" + note + "\n"},
        {"before ![[Note]] after", "<p>before </p>\n" + note + "\n<p> after</p>\n"},
        {"- ![[Note]]\n- x ![[Note]]", "<ul>\n<li>" + note + "\n</li>\n<li><p>x </p>\n" + note + "\n</li>\n</ul>\n"},
        {"| ![[Note]] |\n|---|", "<div class=\"welmora-table\">\n<table>\n<thead>\n<tr>\n<th>" + note +
                                   "</th>\n</tr>\n</thead>\n</table>\n</div>\n"},
        {"*em ![[Note]]*", "<p><em>em " + inline_ + "</em></p>\n"},
        {"# Title ![[Note]]", "<h1 id=\"title-note\">Title " + inline_ + "</h1>\n"},
        {"[see ![[Note]]](u)", "<p><a href=\"u\">see " + inline_ + "</a></p>\n"},
        {"<b>bold ![[Note]] on</b>", "<p><b>bold </b></p>\n" + note + "\n<p> on</p>\n"},
        {"![](a.png) and ![](b.png)", "<p><img src=\"a.png\" loading=\"lazy\" alt=\"\" /> and <img src=\"b.png\" loading=\"lazy\" alt=\"\" /></p>\n"},
    };
    for (const auto& [markdown, html] : cases) EXPECT_EQ(renderBody(markdown), html) << "input: " << markdown;
}

TEST(HTMLRenderer, MathAsWritten) {
    const Case cases[] = {
        {"$f'(x)=a*b*c$ it's", "<p>$f'(x)=a*b*c$ it\u2019s</p>\n"},
        {"$\\{x \\mid x>0\\}$ and $a\\,b$ and $z_{*}^{*}$", "<p>$\\{x \\mid x&gt;0\\}$ and $a\\,b$ and $z_{*}^{*}$</p>\n"},
        {"$$\\int_{-\\infty}^{\\infty} e^{-x^2}\\,dx = \\sqrt{\\pi}$$",
         "<p>$$\\int_{-\\infty}^{\\infty} e^{-x^2}\\,dx = \\sqrt{\\pi}$$</p>\n"},
        {"$$\n\\begin{pmatrix} a & b \\\\\nc & d \\end{pmatrix}\n$$",
         "<p>$$\n\\begin{pmatrix} a &amp; b \\\\\nc &amp; d \\end{pmatrix}\n$$</p>\n"},
        {"$<script>alert(1)</script>$ $a<b$", "<p>$&lt;script&gt;alert(1)&lt;/script&gt;$ $a&lt;b$</p>\n"},
        {"$[[Note]] #tag ==x==$", "<p>$[[Note]] #tag ==x==$</p>\n"},
        {"`$a*b$` costs $5 and $10 -- *really*", "<p><code>$a*b$</code> costs $5 and $10 \u2013 <em>really</em></p>\n"},
        // A cell ends at its pipe, math or not.
        {"| $a|b$ | $c*d$ |\n|---|---|---|",
         "<div class=\"welmora-table\">\n<table>\n<thead>\n<tr>\n<th>$a</th>\n<th>b$</th>\n<th>$c*d$</th>\n</tr>\n</thead>\n</table>\n</div>\n"},
        {"# Energy $E=mc^2$", "<h1 id=\"energy-e-mc-2\">Energy $E=mc^2$</h1>\n"},
    };
    expectRenders(std::begin(cases), std::end(cases));
}

TEST(HTMLRenderer, WikilinkCallbacks) {
    MarkdownDocument document = MarkdownParser::parse("[[Here]] [[Missing]] ![[Other]]");
    {
        const HTMLRenderer::RenderResult rendered = HTMLRenderer::render(
            document.root(), {.resolveWikilink = [](const Wikilink& w) { return w.target != "Missing"; }});
        EXPECT_EQ(rendered.html,
                  "<p><a class=\"wikilink\" data-target=\"Here\" href=\"#\">Here</a> <a class=\"wikilink unresolved\" "
                  "data-target=\"Missing\" href=\"#\">Missing</a> </p>\n<div class=\"embed-placeholder\" data-target=\"Other\">Other</div>\n");
        ASSERT_EQ(rendered.wikilinks.size(), 3u);
        EXPECT_TRUE(rendered.wikilinks[2].isEmbed);
    }
    {
        // The address function wins over the resolver.
        HTMLRenderer::RenderOptions options;
        options.resolveWikilink = [](const Wikilink&) { return false; };
        options.wikilinkURL = [](const Wikilink& w) -> std::optional<std::string> {
            if (w.target == "Missing") return std::nullopt;
            return "notes/" + w.target + ".html?a&b";
        };
        EXPECT_EQ(HTMLRenderer::render(document.root(), options).html,
                  "<p><a class=\"wikilink\" href=\"notes/Here.html?a&amp;b\">Here</a> <span class=\"wikilink unresolved\">Missing</span> "
                  "</p>\n<div class=\"embed-placeholder\" data-target=\"Other\">Other</div>\n");
    }
}

TEST(HTMLRenderer, FootnoteReferences) {
    MarkdownDocument document = MarkdownParser::parse("x[^1] y[^2] z[^1] [^3] [^ 1] [^] *[^2]* `[^1]` [^1[^2]");
    const std::unordered_map<std::string, int> numbers = {{"1", 1}, {"2", 2}};
    const HTMLRenderer::RenderResult rendered = HTMLRenderer::render(document.root(), {.footnoteNumbers = &numbers});
    const std::string one = "<sup class=\"footnote-ref\" id=\"fnref-1\"><a href=\"#fn-1\">1</a></sup>";
    const std::string two = "<sup class=\"footnote-ref\" id=\"fnref-2\"><a href=\"#fn-2\">2</a></sup>";
    // Later references to the same footnote get ids of their own.
    const std::string oneAgain = "<sup class=\"footnote-ref\" id=\"fnref-1-2\"><a href=\"#fn-1\">1</a></sup>";
    const std::string twoAgain = "<sup class=\"footnote-ref\" id=\"fnref-2-2\"><a href=\"#fn-2\">2</a></sup>";
    const std::string twoThird = "<sup class=\"footnote-ref\" id=\"fnref-2-3\"><a href=\"#fn-2\">2</a></sup>";
    EXPECT_EQ(rendered.html, "<p>x" + one + " y" + two + " z" + oneAgain + " [^3] [^ 1] [^] <em>" + twoAgain +
                                   "</em> <code>[^1]</code> [^1" + twoThird + "</p>\n");
    EXPECT_EQ(rendered.referencedFootnotes, (std::set<std::string>{"1", "2"}));

    // Without a numbering every reference stays literal text.
    const HTMLRenderer::RenderResult plain = HTMLRenderer::render(document.root());
    EXPECT_EQ(plain.html.find("<sup"), std::string::npos);
    EXPECT_TRUE(plain.referencedFootnotes.empty());
}

// Tags left open in raw HTML are closed where their block ends; stray closing tags are dropped.
TEST(HTMLRenderer, RawHTMLIsBalanced) {
    const Case cases[] = {
        {"a <b>open\n\nnext", "<p>a <b>open</b></p>\n<p>next</p>\n"},
        {"a </p></li></div> b", "<p>a &lt;/div&gt; b</p>\n"},
        {"<b><i>x</b> y", "<p><b><i>x</i></b> y</p>\n"},
        {"# <span>h\n\np", "<h1 id=\"span-h\"><span>h</span></h1>\n<p>p</p>\n"},
        {"<details>\n<summary>More</summary>\n\ninside\n\n</details>\n\nafter",
         "<details>\n<summary>More</summary>\n<p>inside</p>\n</details>\n<p>after</p>\n"},
        {"<details>\n\nnever closed", "<details>\n<p>never closed</p>\n</details>"},
        {"> <table>\n\nout", "<blockquote>\n<table>\n</table></blockquote>\n<p>out</p>\n"},
        {"- <ul>\n\n  x\n- y", "<ul>\n<li><ul>\n<p>x</p>\n</ul></li>\n<li><p>y</p>\n</li>\n</ul>\n"},
        {"<br> <hr/> x</br>", "<p><br> <hr /> x</p>\n"},
        // A self-closed element is empty: the rest of the paragraph stays outside it.
        {"Text <a href=\"https://example.com/\"/> after", "<p>Text <a href=\"https://example.com/\"></a> after</p>\n"},
        {"<b/>not bold", "<p><b></b>not bold</p>\n"},
        {"x <img src=\"/i?x=1&amp;y=2\">", "<p>x <img src=\"/i?x=1&amp;y=2\"></p>\n"},
        // Comments are never shown, inline or as a block.
        {"a <!-- TODO: private --> b", "<p>a  b</p>\n"},
        {"<!-- TODO: private -->\n\ntext", "\n<p>text</p>\n"},
        // A closing tag closes the innermost open element of its name, and only one opened in
        // its own scope.
        {"<b>1<i>2<b>3</b>4</b>5</i>", "<p><b>1<i>2<b>3</b>4</i></b>5</p>\n"},
        {"<details>\n\n> a </details> b\n\nc</details>", "<details>\n<blockquote>\n<p>a  b</p>\n</blockquote>\n<p>c</p>\n</details>"},
    };
    expectRenders(std::begin(cases), std::end(cases));
}

// Many open tags and many closers that match none of them: each closer is dropped without
// searching the open tags, and the opened ones close at the paragraph's end.
TEST(HTMLRenderer, ManyUnmatchedClosersInRawHTML) {
    constexpr int count = 20000;
    std::string markdown, expected = "<p>";
    for (int i = 0; i < count; ++i) markdown += "<b>";
    for (int i = 0; i < count; ++i) markdown += "</i>";
    for (int i = 0; i < count; ++i) expected += "<b>";
    for (int i = 0; i < count; ++i) expected += "</b>";
    expected += "</p>\n";
    EXPECT_TRUE(renderBody(markdown) == expected);
}

// The walk is iterative: absurd nesting renders instead of exhausting the stack.
TEST(HTMLRenderer, DeepNestingRenders) {
    const std::string quotes(20000, '>');
    const std::string html = renderBody(quotes + " deep");
    EXPECT_NE(html.find("<p>deep</p>"), std::string::npos);
    std::string emphasis;
    for (int i = 0; i < 5000; ++i) emphasis += "*a **b ";
    EXPECT_FALSE(renderBody(emphasis).empty());
}

}  // namespace
}  // namespace welmora
