// The reader host: when it reloads and scrolls, what clicks on its page reach, and where links
// may lead.
#include "app/ui/web/reader_links.hpp"
#include "app/ui/web/reader_view.hpp"
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/pages/reader_page.hpp"
#include "kit/pages/resources.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"
#include "web_harness.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace welmora;
using namespace welmora::testing;
using Kind = ReaderLink::Kind;

// Builds a file URI from a path with GLib and frees GLib's string after copying it. GLib accepts
// only absolute paths, as the fixture's are. Characters such as spaces come out percent-escaped.
std::string uriOf(const fs::path& path) {
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string result = uri;
    g_free(uri);
    return result;
}

// A vault with a folder of notes, other files (a text, a PDF, a script that may run, a desktop
// entry), links out of the vault and, beside the vault, a note that is not in it.
struct LinkFixture {
    TempDir temp;
    // Declared after temp so that temp is built first. Members start in declaration order, and
    // vault is made from temp's path.
    fs::path vault = temp / "vault";
    LinkFixture() {
        temp.write("vault/Top.md", "# Top");
        temp.write("vault/folder/Other.md", "# Other");
        temp.write("vault/folder/My Note.md", "# Mine");
        temp.write("vault/folder/notes.txt", "text");
        temp.write("vault/folder/paper.pdf", "%PDF-1.4");
        temp.write("vault/folder/run.sh", "#!/bin/sh\n");
        // Adds the owner's execute bit, so run.sh is an executable file; the classifier's expected
        // result for it is the empty link.
        fs::permissions(vault / "folder" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
        // A desktop entry with an upper-case extension: refused like the script, whatever the case
        // of its name.
        temp.write("vault/folder/app.Desktop", "[Desktop Entry]\nExec=true\n");
        temp.write("outside/secret.pdf", "%PDF-1.4");
        // A link inside the vault whose target lies outside it; the case list expects it refused,
        // so a link is judged by where it resolves.
        fs::create_symlink(temp / "outside" / "secret.pdf", vault / "folder" / "secret.pdf");
        temp.write("vault/folder/Loud.MD", "# Loud");
        temp.write("outside/Out.md", "# Out");
        fs::create_directory_symlink(temp / "outside", vault / "escape");
        // A link inside the vault to a note also inside it; it classifies as its target,
        // folder/Other.md, not as alias.md.
        fs::create_symlink(vault / "folder" / "Other.md", vault / "alias.md");
        fs::create_symlink(temp / "outside" / "Out.md", vault / "folder" / "out-link.md");
        // vault2's path starts with the vault's path as text, yet Near.md is expected refused.
        // Containment must therefore compare whole path components, not string prefixes.
        temp.write("vault2/Near.md", "# Near");
    }
};

TEST(ReaderLinks, ClassifiesActivatedLinks) {
    LinkFixture f;
    // The folder's URI with a trailing slash, so relative names such as "Other.md" and "../Top.md"
    // resolve against the folder the way a page in it would resolve them.
    const std::string page = uriOf(f.vault / "folder") + "/";
    const std::string folder = page;
    struct Case {
        std::string uri;
        ReaderLink expected;
    };
    // A default ReaderLink (written {}) is the result for every link the host refuses. Notes carry
    // their vault-relative path; files also carry their canonical path; missing targets carry the
    // path they would have had.
    const Case cases[] = {
        {"https://example.com/a", {Kind::external, {}}},
        {"HTTPS://example.com/a", {Kind::external, {}}},
        {"Http://example.com", {Kind::external, {}}},
        {"mailto:someone@example.com", {Kind::external, {}}},
        {"Mailto:someone@example.com", {Kind::external, {}}},
        {"FTP://example.com/file", {Kind::external, {}}},
        {folder + "Other.md", {Kind::note, "folder/Other.md"}},
        {folder + "Other.md#part", {Kind::note, "folder/Other.md"}},
        {folder + "My%20Note.md", {Kind::note, "folder/My Note.md"}},
        {folder + "Loud.MD", {Kind::note, "folder/Loud.MD"}},
        {folder + "../Top.md", {Kind::note, "Top.md"}},
        {uriOf(f.vault / "Top.md"), {Kind::note, "Top.md"}},
        {uriOf(f.vault / "alias.md"), {Kind::note, "folder/Other.md"}},
        {page + "#intro", {Kind::samePage, {}}},
        {folder + "notes.txt", {Kind::file, "folder/notes.txt", fs::canonical(f.vault / "folder/notes.txt")}},
        {folder + "paper.pdf?page=2#x", {Kind::file, "folder/paper.pdf", fs::canonical(f.vault / "folder/paper.pdf")}},
        {folder + "run.sh", {}},
        {folder + "app.Desktop", {}},
        {folder + "secret.pdf", {}},
        {uriOf(f.temp / "outside" / "secret.pdf"), {}},
        // Nothing there: a broken link, named so the window can say so.
        {folder + "Missing.md", {Kind::missing, "folder/Missing.md"}},
        {folder + "gone/paper%20one.pdf#p=2", {Kind::missing, "folder/gone/paper one.pdf"}},
        {folder, {}},
        {uriOf(f.vault / "escape" / "Out.md"), {}},
        {uriOf(f.vault / "folder" / "out-link.md"), {}},
        {uriOf(f.temp / "outside" / "Out.md"), {}},
        {uriOf(f.temp / "vault2" / "Near.md"), {}},
        {folder + "../../outside/Out.md", {}},
        {"welmora-asset://assets/cm6.js", {}},
        {"data:text/html,hello", {}},
        {"javascript:alert(1)", {}},
        {"about:blank", {}},
        {"news:comp.lang", {}},
        {"", {}},
    };
    // Streaming the URI names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(classifyReaderLink(c.uri, page, f.vault), c.expected) << c.uri;
    // Without a vault there is nothing a note can belong to, so even an existing note inside the
    // folder is refused.
    EXPECT_EQ(classifyReaderLink(folder + "Other.md", page, std::nullopt), ReaderLink{}) << "no vault, no note";
    // A fragment on the page's own URI is samePage even with no vault and on a non-file page.
    EXPECT_EQ(classifyReaderLink("about:blank#x", "about:blank", std::nullopt), (ReaderLink{Kind::samePage, {}}));
}

// Display math is laid out by the math style sheet: centred on a line of its own and larger
// than the text around it, as the page's script draws it.
TEST(ReaderView, DisplayMathTakesTheMathStyleSheet) {
    // The toolkit must be running before any widget or web view is made.
    startToolkit();
    const ResourceBundle resources(Resources::bundleFolder());
    // Fails here, with a message, when the built resources are absent, rather than later as a page
    // without math styles.
    ASSERT_TRUE(resources.asset("katex.css")) << "the build's resource folder";
    // One inline formula and one display formula; the test measures only the display one.
    const RenderedNote note = MarkdownRenderer::render("Text $a^2$ here.\n\n$$\\int_0^1 x\\,dx = \\frac{1}{2}$$\n");
    ReaderView reader([](const std::string&) {});
    // A shown window of fixed size gives the page a real layout, which the measurements below
    // read.
    ShownWindow window(reader.widget(), "Math", 700, 400);
    // Made before the update so the first load is counted.
    LoadCounter loads(reader.widget());
    reader.update({.html = HTMLPage::render(note, "Math", Appearance{}, resources)});
    ASSERT_TRUE(loads.waitFor(1));
    auto* view = WEBKIT_WEB_VIEW(reader.widget());
    const std::string display = "document.querySelector('.katex math[display=\"block\"]')";
    // The double negation turns the element into a boolean, so this holds only once the display
    // math exists.
    ASSERT_TRUE(evaluatesTo(view, "!!" + display, "true"));
    // The formula is drawn at the math's own size, 1.21 times the text's.
    const std::string ratio = "Math.round(100 * parseFloat(getComputedStyle(" + display + ".parentNode).fontSize) / "
                              "parseFloat(getComputedStyle(document.querySelector('main')).fontSize))";
    // Percent of the main text's size, rounded. For example, text at 16px and math at 19.36px give
    // 100 × 19.36 / 16 = 121.
    EXPECT_EQ(evaluate(view, ratio), "121");
    // On a line of its own, centred in the column.
    const std::string gaps = "(function(){var m=" + display + ".getBoundingClientRect(), c=document.querySelector('main')"
                             ".getBoundingClientRect(); return [getComputedStyle(" + display + ").display, "
                             "Math.round(m.left - c.left) === Math.round(c.right - m.right)];})()";
    // The rounded gaps on either side must be equal. For example, 50px left of the formula and
    // 50px right of it give true. The result comes back as JSON text, hence the quoted array.
    EXPECT_EQ(evaluate(view, gaps), "[\"block\",true]");
}

// Display math is drawn in display style with a math font: a large sum sign, and parentheses
// that stretch to the fraction they hold. Without a font that has the OpenType MATH table
// MathML needs, WebKit draws them at text size (parentheses half the fraction's height).
// Measured on the drawn formula, not the style sheet's numbers.
TEST(ReaderView, DisplayMathIsDrawnLargerThanTheText) {
    // As on a system whose generic "math" family is no math font (most have none installed):
    // a request for it gets the text's font. The page's own choice of font must do the work.
    // (A user's font configuration, which the web process's sandbox lets it read.)
    TempDir config;
    // A fontconfig rule that assigns the family "math" to DejaVu Sans with a strong binding. A
    // page asking only for the generic math family then gets a text font.
    config.write("fontconfig/fonts.conf",
                 "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\"><fontconfig>"
                 "<match target=\"pattern\"><test name=\"family\"><string>math</string></test>"
                 "<edit name=\"family\" mode=\"assign\" binding=\"strong\"><string>DejaVu Sans</string></edit>"
                 "<edit name=\"lang\" mode=\"assign\"><string>en</string></edit></match>"
                 "</fontconfig>");
    // Points fontconfig at config/fontconfig/fonts.conf. It is set before the toolkit starts, so
    // the web process it starts reads this configuration.
    ScopedEnvironment fontconfig({{"XDG_CONFIG_HOME", config.path().string()}});
    startToolkit();
    const ResourceBundle resources(Resources::bundleFolder());
    // A sum and a fraction inside stretchy \left( \right) parentheses, plus an inline $x$ as the
    // text-size baseline.
    const RenderedNote note = MarkdownRenderer::render(
        "Text $x$ here.\n\n$$\\sum_{i=1}^{n} i = \\left(\\frac{n(n+1)}{2}\\right)$$\n\nMore text.\n");
    ReaderView reader([](const std::string&) {});
    ShownWindow window(reader.widget(), "Math", 700, 400);
    LoadCounter loads(reader.widget());
    reader.update({.html = HTMLPage::render(note, "Math", Appearance{}, resources)});
    ASSERT_TRUE(loads.waitFor(1));
    auto* view = WEBKIT_WEB_VIEW(reader.widget());
    const std::string display = "document.querySelector('math[display=\"block\"]')";
    ASSERT_TRUE(evaluatesTo(view, "!!" + display, "true"));
    // Heights in hundredths of the text's font size: the sum sign, the equals sign, the opening
    // parenthesis around the fraction, the fraction, and an inline formula's letter.
    const std::string sizes =
        "(function(){var em=parseFloat(getComputedStyle(document.querySelector('main p')).fontSize);"
        "var m=" + display + ";var h=function(e){return e?Math.round(100*e.getBoundingClientRect().height/em):-1;};"
        "var mo=function(t){return [].find.call(m.querySelectorAll('mo'),function(o){return o.textContent===t;});};"
        "return [h(mo('\u2211')), h(mo('=')), h(mo('(')), h(m.querySelector('mfrac')),"
        " h(document.querySelector('math:not([display=\"block\"]) mi'))];})()";
    // h gives -1 for an element it cannot find, so a missing part shows up as a failed bound
    // rather than as a script error.
    const auto measured = nlohmann::json::parse(evaluate(view, sizes));
    ASSERT_EQ(measured.size(), 5u) << measured;
    // Each JSON number converts to int; the five values are in the order the script returns them.
    const int sum = measured[0], equals = measured[1], paren = measured[2], fraction = measured[3], letter = measured[4];
    // 170 means the sum sign is at least 1.7 times the text's font size.
    EXPECT_GE(sum, 170) << "the sum sign of display math is a large operator: " << measured;
    // The parenthesis must reach at least 90% of the fraction's height. For example, a fraction of
    // 250 needs a parenthesis of at least 225; one drawn at text size, about 125, fails.
    EXPECT_GE(paren * 10, fraction * 9) << "the parentheses stretch around the fraction: " << measured;
    // The sum must be more than 0.4 of the font size taller than the equals sign, so a text-size
    // sum fails even in a large font.
    EXPECT_GT(sum, equals + 40) << measured;
    // At most 1.5 times the text size, so the math font does not enlarge inline math.
    EXPECT_LE(letter, 150) << "inline math stays at text size: " << measured;
}

// A page whose scrollIntoView records the ids it is called on, so a test sees each scroll the
// host asks for, in order.
std::string scrollPage(const std::string& title) {
    // The odd ids are written with HTML entities and hold a quote, a backslash and a line break.
    // They check that the host escapes a slug when it puts the slug into a script.
    return "<!DOCTYPE html><html><head><title>" + title +
           "</title><script>window.scrolled = [];"
           "Element.prototype.scrollIntoView = function () { window.scrolled.push(this.id); };</script></head>"
           "<body><h1 id=\"intro\">Intro</h1><h2 id=\"second\">Second</h2>"
           "<h2 id=\"q&quot;uo\\te\">Odd</h2><h2 id=\"line&#10;break\">Broken</h2></body></html>";
}

TEST(ReaderView, ReloadsOnlyForNewTextOrBaseAndScrollsOncePerToken) {
    startToolkit();
    TempDir temp;
    // Two real folders, so that changing the base folder is a genuine change.
    fs::create_directories(temp / "one");
    fs::create_directories(temp / "two");
    ReaderView reader([](const std::string&) {});
    auto* view = WEBKIT_WEB_VIEW(reader.widget());
    LoadCounter loads(reader.widget());
    const std::string pageA = scrollPage("A"), pageB = scrollPage("B");

    // Token 0 is the token served with the first page; asking for it again must not scroll.
    reader.update({.html = pageA, .baseFolder = temp / "one", .scrollToken = 0});
    ASSERT_TRUE(loads.waitFor(1));

    struct Case {
        const char* what;
        // A reference to pageA or pageB, which outlive the case table.
        const std::string& html;
        std::optional<fs::path> base;
        std::optional<std::string> slug;
        std::int64_t token;
        bool reloads;
        // A reload starts a fresh page whose list is empty, so reloading cases expect only the
        // scrolls made after their own load.
        std::vector<std::string> scrolled;  // on the page shown afterwards
    };
    const std::optional<fs::path> one = temp / "one", two = temp / "two";
    // A token counts as served only once it has caused a scroll. Token 2 with no slug, or an empty
    // slug, leaves it unserved, so "second" with token 2 still scrolls. Token 3 arrives with a new
    // page, so its scroll waits for the load and lands on page B. Going back to page A with token
    // 3 reloads without scrolling. A slug naming no element records nothing, because no element is
    // found to call scrollIntoView on.
    const Case cases[] = {
        {"same page, base and token", pageA, one, "intro", 0, false, {}},
        {"new token with a slug scrolls at once", pageA, one, "intro", 1, false, {"intro"}},
        {"new token without a slug does nothing", pageA, one, std::nullopt, 2, false, {"intro"}},
        {"new token with an empty slug does nothing", pageA, one, "", 2, false, {"intro"}},
        {"that token with a slug still scrolls", pageA, one, "second", 2, false, {"intro", "second"}},
        {"the served token again does nothing", pageA, one, "intro", 2, false, {"intro", "second"}},
        {"new page and token scroll after the load", pageB, one, "intro", 3, true, {"intro"}},
        {"new page with the served token does not scroll", pageA, one, "second", 3, true, {}},
        {"only the base changes", pageA, two, std::nullopt, 3, true, {}},
        {"no base any more", pageA, std::nullopt, std::nullopt, 3, true, {}},
        {"a slug with a quote and a backslash", pageA, std::nullopt, "q\"uo\\te", 4, false, {"q\"uo\\te"}},
        {"a slug with a line break", pageA, std::nullopt, "line\nbreak", 5, false, {"q\"uo\\te", "line\nbreak"}},
        {"a slug naming nothing", pageA, std::nullopt, "nowhere", 6, false, {"q\"uo\\te", "line\nbreak"}},
    };
    // The first update's load.
    int expectedLoads = 1;
    for (const auto& c : cases) {
        // Every update states all its fields; fields left out take their defaults.
        reader.update({.html = c.html, .baseFolder = c.base, .scrollSlug = c.slug, .scrollToken = c.token});
        // Only a new text or base folder adds a load.
        if (c.reloads) ++expectedLoads;
        ASSERT_TRUE(loads.waitFor(expectedLoads)) << c.what;
        // Scripts run in the order they are sent: this one runs after any scroll asked for above.
        EXPECT_EQ(nlohmann::json::parse(evaluate(view, "window.scrolled")), nlohmann::json(c.scrolled)) << c.what;
        // The count of started loads matches the count waited for, so no case began an extra load.
        EXPECT_EQ(loads.started(), expectedLoads) << c.what;
    }
    // evaluate returns JSON, so the title comes back quoted; the last page shown is page A.
    EXPECT_EQ(evaluate(view, "document.title"), "\"A\"");
}

TEST(ReaderView, ClicksReachTheNewestCallbacksAndLinksGoWhereTheyMay) {
    startToolkit();
    LinkFixture f;
    // One record per callback, cleared before each case.
    std::vector<std::string> launched, wikilinks, tags, notes;
    // Receives every URI the reader hands out to be opened elsewhere.
    ReaderView reader([&](const std::string& uri) { launched.push_back(uri); });
    auto* view = WEBKIT_WEB_VIEW(reader.widget());
    LoadCounter loads(reader.widget());
    const std::string page =
        "<!DOCTYPE html><title>Links</title><body>"
        "<a id=\"wiki\" class=\"wikilink\" data-target=\"Other\" href=\"#\">Other</a>"
        "<a id=\"unresolved\" class=\"wikilink unresolved\" href=\"#\">Missing</a>"
        "<a id=\"tag\" class=\"welmora-tag\" data-tag=\"project\" href=\"#\">#project</a>"
        "<span class=\"welmora-tag-inline\" data-tag=\"inline\"><b id=\"inline\">#inline</b></span>"
        "<a id=\"https\" href=\"HTTPS://example.com/a\">web</a>"
        "<a id=\"mailto\" href=\"Mailto:someone@example.com\">mail</a>"
        "<a id=\"blank\" target=\"_blank\" href=\"http://example.com/new\">new window</a>"
        "<a id=\"note\" href=\"Other.md\">note</a>"
        "<a id=\"absolute\" href=\"" + uriOf(f.vault / "Top.md") + "\">top</a>"
        "<a id=\"spaced\" href=\"My%20Note.md#part\">mine</a>"
        "<a id=\"text\" href=\"notes.txt\">text</a>"
        "<a id=\"pdf\" href=\"paper.pdf\">pdf</a>"
        "<a id=\"script\" href=\"run.sh\">script</a>"
        "<a id=\"secret\" href=\"secret.pdf\">secret</a>"
        "<a id=\"up\" href=\"../Top.md\">up</a>"
        "<a id=\"escape\" href=\"../escape/Out.md\">escape</a>"
        "<a id=\"outside\" href=\"" + uriOf(f.temp / "outside" / "Out.md") + "\">outside</a>"
        "<a id=\"asset\" href=\"welmora-asset://assets/cm6.js\">asset</a>"
        "<a id=\"fragment\" href=\"#end\">end</a>"
        "<form id=\"form\" action=\"Other.md\"><input name=\"q\"></form>"
        "<h2 id=\"end\">End</h2></body>";
    // The first callbacks mark what they receive with "old ", so a click that reached them would
    // show that prefix.
    reader.update({.html = page, .baseFolder = f.vault / "folder", .vaultFolder = f.vault,
                   .callbacks = {.onWikilink = [&](const std::string& t) { wikilinks.push_back("old " + t); }}});
    ASSERT_TRUE(loads.waitFor(1));
    // Only the callbacks change: the page stays, and clicks reach the new ones.
    reader.update({.html = page, .baseFolder = f.vault / "folder", .vaultFolder = f.vault,
                   .callbacks = {.onWikilink = [&](const std::string& t) { wikilinks.push_back(t); },
                                 .onTag = [&](const std::string& t) { tags.push_back(t); },
                                 .onOpenNote = [&](const std::string& p) { notes.push_back(p); }}});

    // Per script: what each callback must receive and what location.hash reads afterwards.
    struct Case {
        const char* script;
        std::vector<std::string> wikilinks, tags, launched, notes;
        std::string hash;
    };
    // Web and mail links are launched with lower-case schemes. A target=_blank link is launched
    // too. Notes go to onOpenNote as vault-relative paths; text and PDF files are launched as
    // canonical file URIs. Scripts, links out of the vault, assets, forms, window.open and script
    // navigation all reach nothing. A fragment link only moves within the page.
    const Case cases[] = {
        {"document.getElementById('wiki').click()", {"Other"}, {}, {}, {}, ""},
        {"document.getElementById('unresolved').click()", {""}, {}, {}, {}, ""},
        {"document.getElementById('tag').click()", {}, {"project"}, {}, {}, ""},
        {"document.getElementById('inline').click()", {}, {"inline"}, {}, {}, ""},
        {"document.getElementById('https').click()", {}, {}, {"https://example.com/a"}, {}, ""},
        {"document.getElementById('mailto').click()", {}, {}, {"mailto:someone@example.com"}, {}, ""},
        {"document.getElementById('blank').click()", {}, {}, {"http://example.com/new"}, {}, ""},
        {"document.getElementById('note').click()", {}, {}, {}, {"folder/Other.md"}, ""},
        {"document.getElementById('absolute').click()", {}, {}, {}, {"Top.md"}, ""},
        {"document.getElementById('spaced').click()", {}, {}, {}, {"folder/My Note.md"}, ""},
        {"document.getElementById('up').click()", {}, {}, {}, {"Top.md"}, ""},
        {"document.getElementById('text').click()", {}, {}, {uriOf(fs::canonical(f.vault / "folder/notes.txt"))}, {}, ""},
        {"document.getElementById('pdf').click()", {}, {}, {uriOf(fs::canonical(f.vault / "folder/paper.pdf"))}, {}, ""},
        {"document.getElementById('script').click()", {}, {}, {}, {}, ""},
        {"document.getElementById('secret').click()", {}, {}, {}, {}, ""},
        {"document.getElementById('escape').click()", {}, {}, {}, {}, ""},
        {"document.getElementById('outside').click()", {}, {}, {}, {}, ""},
        {"document.getElementById('asset').click()", {}, {}, {}, {}, ""},
        {"document.getElementById('form').submit()", {}, {}, {}, {}, ""},
        {"window.open('https://example.com/popup')", {}, {}, {}, {}, ""},
        {"location.href = 'https://example.com/script'", {}, {}, {}, {}, ""},
        {"location.reload()", {}, {}, {}, {}, ""},
        {"document.getElementById('fragment').click()", {}, {}, {}, {}, "\"#end\""},
    };
    for (const auto& c : cases) {
        // Comma expressions clear all four records in one statement.
        wikilinks.clear(), tags.clear(), launched.clear(), notes.clear();
        // The trailing "; 0" gives every script the result 0, whatever its last call returns.
        evaluate(view, std::string(c.script) + "; 0");
        // The click's messages and navigation requests are sent before the script's result.
        std::string hash = evaluate(view, "location.hash");
        EXPECT_EQ(wikilinks, c.wikilinks) << c.script;
        EXPECT_EQ(tags, c.tags) << c.script;
        EXPECT_EQ(launched, c.launched) << c.script;
        EXPECT_EQ(notes, c.notes) << c.script;
        // An empty expected hash stands for the JSON empty string that location.hash returns when
        // no fragment is set.
        EXPECT_EQ(hash, c.hash.empty() ? "\"\"" : c.hash) << c.script;
        // The title stays "Links" only if no case replaced the page.
        EXPECT_EQ(evaluate(view, "document.title"), "\"Links\"") << c.script;
    }
    EXPECT_EQ(loads.started(), 1) << "no click, form, reload or script loaded another page";

    // A click sent just before a new page is asked for arrives while that page loads: dropped.
    evaluate(view, "0");
    wikilinks.clear();
    // Sent without waiting for a result, so the click is still in flight when the next update asks
    // for a new page.
    webkit_web_view_evaluate_javascript(view, "document.getElementById('wiki').click()", -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    // The appended paragraph makes new text, which forces a reload.
    reader.update({.html = page + "<p>changed</p>", .baseFolder = f.vault / "folder", .vaultFolder = f.vault,
                   .callbacks = {.onWikilink = [&](const std::string& t) { wikilinks.push_back(t); }}});
    ASSERT_TRUE(loads.waitFor(2));
    EXPECT_EQ(wikilinks, std::vector<std::string>{}) << "the old page's click";
    // On the new page the click reaches the newest callback, unprefixed.
    evaluate(view, "document.getElementById('wiki').click()");
    EXPECT_EQ(wikilinks, std::vector<std::string>{"Other"}) << "the new page's click";
}

}  // namespace
