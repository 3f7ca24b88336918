// Hostile notes, dumped as reader pages by the real `welmora --dump`, loaded in headless
// Chromium: no note content may run script, carry an event handler, a script-bearing address or
// an embedding element. A trusted probe script added by the test reports what it finds.
#include "kit/support/process.hpp"
#include "support/welmora_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using welmora::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const fs::path chromium = "/usr/bin/chromium";

// Every payload marks the page through this statement, spelled so that the marker's name never
// appears in the page as text.
#define MARK(tag) "document.documentElement.setAttribute('data-'+'pwned','" tag "')"

const char* const hostileNotes[] = {
    // Raw HTML blocks and inline HTML.
    "# Raw HTML\n\n"
    "<script>" MARK("script") "</script>\n\n"
    "<img src=x onerror=\"" MARK("img") "\">\n\n"
    "<svg onload=\"" MARK("svg") "\"><script>" MARK("svg-script") "</script></svg>\n\n"
    "<iframe src=\"javascript:parent." MARK("iframe") "\"></iframe>\n\n"
    "<iframe srcdoc=\"<script>parent." MARK("srcdoc") "</script>\"></iframe>\n\n"
    "<object data=\"data:text/html,<script>parent." MARK("object") "</script>\"></object>\n\n"
    "<embed src=\"javascript:" MARK("embed") "\">\n\n"
    "<details open ontoggle=\"" MARK("details") "\"><summary>s</summary>x</details>\n\n"
    "<div onmouseover=\"" MARK("div") "\">hover</div>\n\n"
    "Inline <b onclick=\"" MARK("b") "\">bold</b> and <img src=x onerror=" MARK("inline-img") "> text.\n\n"
    "<input autofocus onfocus=\"" MARK("input") "\">\n\n"
    "<body onload=\"" MARK("body") "\">\n\n"
    "<style>@import 'javascript:x'; body{background:red}</style>\n\n"
    "<base href=\"javascript:/\">\n\n"
    "<meta http-equiv=\"refresh\" content=\"0;url=javascript:" MARK("meta") "\">\n\n"
    "<form action=\"javascript:" MARK("form") "\"><button>go</button></form>\n\n"
    "<math><mtext><table><mglyph><style><img src=x onerror=\"" MARK("mxss") "\">\n\n"
    "<noscript><p title=\"</noscript><img src=x onerror=" MARK("noscript") ">\"></noscript>\n\n"
    "<a href=\"javascript:" MARK("raw-a") "\">raw link</a> <a href=\"jav&#x09;ascript:" MARK("raw-a2") "\">raw 2</a>\n\n"
    "<img src=\"x\" onerror=\"" MARK("img2") "\"/ > <img/src=x/onerror=" MARK("img3") ">\n",

    // Markdown links and images with script-bearing addresses.
    "# Links\n\n"
    "[one](javascript:" MARK("md-a") ") [two](JAVASCRIPT:" MARK("md-b") ") "
    "[three](%20javascript:" MARK("md-c") ") [four](java&#x09;script:" MARK("md-d") ") "
    "[five](&#106;avascript:" MARK("md-e") ") [six](data:text/html,<script>alert(1)</script>) "
    "[seven](vbscript:msgbox) [eight](<javascript:" MARK("md-f") ">)\n\n"
    "![img](javascript:" MARK("md-img") ") ![img2](data:image/svg+xml,<svg onload=alert(1)>)\n\n"
    "[ref][r]\n\n[r]: javascript:" MARK("md-ref") "\n\n"
    "<javascript:" MARK("autolink") ">\n\n"
    "[[Note\" onmouseover=\"" MARK("wikilink") "]] [[x|<img src=x onerror=" MARK("alias") ">]]\n\n"
    "```html\n<script>" MARK("code") "</script>\n```\n\n"
    "`<img src=x onerror=" MARK("span") ">`\n",

    // Script in the frontmatter: the title and the tags.
    "---\n"
    "title: \"</title><script>" MARK("title") "</script>\"\n"
    "tags: [\"\\\"><img src=x onerror=" MARK("tag") ">\", \"'><script>" MARK("tag2") "</script>\"]\n"
    "---\n\n#inline<script>" MARK("inline-tag") "</script>\n",

    // Broken raw HTML: unclosed tags and quotes must not swallow or reopen the rest.
    "# Broken\n\n"
    "<b class=\"x\n\n"
    "<a href='javascript:" MARK("broken-a") "'\n\nnext paragraph\n\n"
    "<img src=x onerror=\"" MARK("broken-img") "\n\n"
    "<scr<script>ipt>" MARK("split") "</script>\n\n"
    "<!-- <script>" MARK("comment") "</script> -->\n\n"
    "<![CDATA[<script>" MARK("cdata") "</script>]]>\n\n"
    "<p><i><b>unbalanced\n\n"
    "</p></div></main><script>" MARK("close-main") "</script>\n\n"
    "<table><tr><td><iframe src=\"javascript:" MARK("table") "\">\n\n"
    "text < <script>" MARK("lt") "</script> & more",
};

// The trusted probe, appended by the test: after load it looks for the marker, event-handler
// attributes, script-bearing addresses and embedding elements inside the note's content, and
// records what it found on the root element. A control attribute proves that scripts ran.
const char* const probe = R"(<script>
document.documentElement.setAttribute('data-control', 'ran');
window.addEventListener('load', function () { setTimeout(function () {
  var found = [];
  var root = document.documentElement;
  if (root.hasAttribute('data-' + 'pwned')) found.push('marker:' + root.getAttribute('data-' + 'pwned'));
  var all = document.querySelectorAll('*');
  for (var i = 0; i < all.length; i++) {
    var el = all[i];
    for (var j = 0; j < el.attributes.length; j++) {
      var name = el.attributes[j].name.toLowerCase();
      if (name.indexOf('on') === 0) found.push('handler:' + el.tagName + '.' + name);
      if (['href', 'src', 'action', 'formaction', 'data', 'xlink:href', 'srcdoc'].indexOf(name) >= 0) {
        var url = el.attributes[j].value;
        var protocol = '';
        try { protocol = new URL(url, document.baseURI).protocol; } catch (e) { protocol = 'invalid:'; }
        var okay = ['http:', 'https:', 'mailto:', 'tel:', 'file:', 'welmora-asset:', 'invalid:'];
        if (name === 'srcdoc' || okay.indexOf(protocol) < 0) found.push('url:' + el.tagName + '.' + name + '=' + protocol);
      }
    }
  }
  var main = document.querySelector('main.welmora-content');
  if (!main) found.push('no-main');
  else {
    var bad = main.querySelectorAll('script, iframe, object, embed, svg, math, style, base, meta, form, input, link, noscript, body');
    for (var k = 0; k < bad.length; k++) found.push('element:' + bad[k].tagName);
  }
  if (document.querySelectorAll('body > main.welmora-content').length !== 1) found.push('main-count');
  root.setAttribute('data-verdict', found.length ? found.join(' ') : 'clean');
}, 100); });
</script>)";

std::string attribute(const std::string& dom, const std::string& name) {
    auto start = dom.find(name + "=\"");
    if (start == std::string::npos) return "<absent>";
    start += name.size() + 2;
    return dom.substr(start, dom.find('"', start) - start);
}

// Loads a page in headless Chromium with the probe added; gives the page's DOM after load.
std::string loadInChromium(const TempDir& dir, const std::vector<std::string>& environment, const std::string& name,
                           std::string page) {
    auto bodyEnd = page.rfind("</body>");
    if (bodyEnd == std::string::npos) bodyEnd = page.size();
    page.insert(bodyEnd, probe);
    auto pagePath = dir.write(name + ".html", page);
    welmora::process::Options options;
    options.environment = environment;
    options.timeout = std::chrono::minutes(3);  // a hung browser must not hang the suite
    auto browser = welmora::process::run(
        chromium,
        {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--host-resolver-rules=MAP * ~NOTFOUND", "--user-data-dir=" + (dir / ("profile-" + name)).string(),
         "--virtual-time-budget=2000", "--dump-dom", "file://" + pagePath.string()},
        options);
    EXPECT_FALSE(browser.timedOut) << name;
    EXPECT_EQ(browser.exitCode, 0) << name << ": " << browser.errorOutput;
    return browser.output;
}

}  // namespace

TEST(Chromium, DumpedPagesOfHostileNotesRunNoScript) {
    if (!fs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
    TempDir dir;
    std::vector<std::string> environment = {"HOME=" + (dir / "home").string(),
                                            "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                            "XDG_CACHE_HOME=" + (dir / "cache").string()};

    // The probe itself must see an attack: the same kind of HTML, unsanitized, is caught.
    std::string control = loadInChromium(
        dir, environment, "unsanitized",
        "<!DOCTYPE html><html><body><main class=\"welmora-content\"><script>" MARK("script") "</script>"
        "<img src=x onerror=\"" MARK("img") "\"><a href=\"javascript:x\">x</a></main></body></html>");
    ASSERT_EQ(attribute(control, "data-control"), "ran") << "scripts did not run at all";
    EXPECT_NE(control.find("data-pwned"), std::string::npos);
    EXPECT_NE(attribute(control, "data-verdict").find("handler:IMG.onerror"), std::string::npos);
    EXPECT_NE(attribute(control, "data-verdict").find("element:SCRIPT"), std::string::npos);

    int index = 0;
    for (const char* note : hostileNotes) {
        ++index;
        const std::string name = "hostile-" + std::to_string(index);
        auto notePath = dir.write(name + ".md", note);

        welmora::process::Options dumpOptions;
        dumpOptions.workingDirectory = dir.path();
        dumpOptions.environment = environment;
        auto dump = welmora::process::run(welmora::testing::welmoraProgram(), {"--dump", notePath.string()}, dumpOptions);
        ASSERT_EQ(dump.exitCode, 0) << dump.errorOutput;
        ASSERT_NE(dump.output.find("</main>"), std::string::npos);

        std::string dom = loadInChromium(dir, environment, name, dump.output);
        EXPECT_EQ(attribute(dom, "data-control"), "ran") << name << ": scripts did not run at all";
        EXPECT_EQ(attribute(dom, "data-verdict"), "clean") << name << "\n" << dump.output;
        EXPECT_EQ(dom.find("data-pwned"), std::string::npos) << name;
    }
}
