// The site's web assets from the built resource folder: the icons, and the search, graph,
// reading-aid and wikilink-preview scripts running in headless Chromium (Debian's, driven by node
// over the DevTools protocol) on a small hand-written site served from a temporary folder.
#include "kit/pages/resources.hpp"
#include "kit/support/process.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;
using welmora::testing::LocalServer;
using welmora::testing::TempDir;
namespace Resources = welmora::Resources;
namespace fs = std::filesystem;

namespace {

// Loaded once on first use and shared by every test, since it is a function-local static.
const welmora::ResourceBundle& bundle() {
    static const welmora::ResourceBundle b(Resources::bundleFolder());
    return b;
}

// Reads four bytes from offset at as a big-endian unsigned number, e.g. bytes 00 00 00 B4 give
// 180. Casting each byte to unsigned char keeps bytes of 0x80 and above from sign-extending into
// the upper bits.
std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// Serves the files below `root` by their path; nothing outside it.
class SiteServer {
public:
    explicit SiteServer(fs::path root) : root_(std::move(root)) {
        // A single route for every path; capture group 1 is the request path without its leading
        // slash.
        server_.server().Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            // lexically_normal folds "a/../b" to "b", while "../x" still begins with "..", which
            // the check below rejects.
            const fs::path rel = fs::path(req.matches[1].str()).lexically_normal();
            std::ifstream in(root_ / rel, std::ios::binary);
            // The root itself, absolute paths, paths leaving the root, anything other than a
            // regular file, and files that cannot be opened all answer 404.
            if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || !fs::is_regular_file(root_ / rel) || !in) {
                res.status = 404;
                return;
            }
            std::ostringstream bytes;
            bytes << in.rdbuf();
            // The content type comes from the extension, so the browser treats each file by its
            // kind.
            res.set_content(bytes.str(), mediaType(rel.extension().string()));
        });
        // Started only after the route is registered, so no request arrives before it can be
        // answered.
        server_.start();
    }
    // With no argument this is the site root, ending in "/".
    std::string url(const std::string& path = "") const { return server_.url("/" + path); }

private:
    static std::string mediaType(const std::string& extension) {
        if (extension == ".html") return "text/html; charset=utf-8";
        if (extension == ".json") return "application/json";
        if (extension == ".png") return "image/png";
        // Other extensions are looked up through Resources::mimeType on a file name made from the
        // extension, e.g. ".css" becomes "x.css".
        return Resources::mimeType("x" + extension);
    }
    fs::path root_;
    LocalServer server_;
};

// Every page built by page() carries this header, whose search widget loads its entries from
// search.json.
const char* const siteHeader = R"(<header class="site-header">
  <a class="site-header-title" href="index.html">Test Site</a>
  <a class="site-header-link" href="tags.html">Tags</a>
  <a class="site-header-link" href="graph.html">Graph</a>
  <div class="welmora-search" role="search" data-url="search.json">
    <input type="search" class="welmora-search-input" placeholder="Search…" aria-label="Search notes" autocomplete="off" spellcheck="false">
    <ul class="welmora-search-results" hidden></ul>
  </div>
</header>)";

// Wraps a body in a full HTML document that links assets/reader.css and starts with the shared
// header.
std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
           "</title>\n<link rel=\"stylesheet\" href=\"assets/reader.css\">\n</head>\n<body>\n" + siteHeader + "\n" +
           body + "\n</body>\n</html>\n";
}

// A marker statement spelled so that its name never appears in the page as text.
#define MARK(tag) "document.documentElement.setAttribute('data-'+'pwned','" tag "')"

void writeSite(const TempDir& site) {
    // Copies six bundled assets into assets/; ASSERT_TRUE returns from this void function, so a
    // missing asset stops the site from being written any further.
    for (const char* name : {"reader.css", "welmora-search.js", "welmora-graph.js", "favicon.svg", "favicon-32.png",
                             "apple-touch-icon.png"}) {
        auto bytes = bundle().asset(name);
        ASSERT_TRUE(bytes.has_value()) << name;
        site.write(std::string("assets/") + name, *bytes);
    }
    site.write("index.html", page("Test Site", "<main class=\"welmora-content\"><h1 class=\"welmora-title\">Test Site</h1></main>\n"
                                               "<script src=\"assets/welmora-search.js\" defer></script>"));
    // Three entries: a title made of markup with an error handler, an ordinary note, and one whose
    // address uses the javascript: scheme. The browser check expects the first title shown as text
    // and the third address left out.
    json search = json::array({
        {{"title", "<img src=x onerror=\"" MARK("search") "\">"}, {"url", "notes_first.html"},
         {"text", "The first note <b>mentions</b> an image tag."}},
        {{"title", "Second note"}, {"url", "notes_second.html"}, {"text", "Opening words."}},
        {{"title", "Bad address"}, {"url", "javascript:" MARK("href")}, {"text", "img"}},
    });
    site.write("search.json", search.dump(2));

    site.write("notes_second.html",
               page("Second note",
                    "<main id=\"main\" class=\"welmora-content\">\n<header class=\"welmora-meta\"><h1 class=\"welmora-title\">Second note</h1>"
                    "<div class=\"welmora-pubmeta\">~1 min read</div></header>\n<p>Opening words.</p>\n"
                    "<h2 id=\"the-part\">The Part</h2>\n<p>Inside the part, with <b>bold</b> words.</p>\n"
                    "<h2 id=\"later\">Later</h2>\n<p>Not in the preview.</p>\n</main>"));

    std::string filler;
    // Forty filler paragraphs between the headings make the page tall enough to scroll, which the
    // progress bar and active contents entry need.
    for (int i = 0; i < 40; ++i) filler += "<p>Filler paragraph to make the page long enough to scroll.</p>\n";
    // The first note has a progress bar, a wikilink to the "the-part" section of the second note,
    // an unresolved wikilink, and h2, h3, h2 and h4 headings. Its two scripts are inlined through
    // scriptTag rather than loaded from assets.
    site.write("notes_first.html",
               page("First note",
                    "<div class=\"reading-progress\" aria-hidden=\"true\"></div>\n"
                    "<main id=\"main\" class=\"welmora-content\">\n<header class=\"welmora-meta\"><h1 class=\"welmora-title\">First</h1></header>\n"
                    "<p>See <a class=\"wikilink\" href=\"notes_second.html#the-part\">the part</a> and "
                    "<span class=\"wikilink unresolved\">Missing</span>.</p>\n"
                    "<h2 id=\"one\">Part One</h2>\n" + filler + "<h3 id=\"detail\">Detail</h3>\n" + filler +
                    "<h2 id=\"two\">Part Two</h2>\n<h4 id=\"minor\">Minor</h4>\n" + filler + "</main>\n" +
                    bundle().scriptTag("wikilink-preview.js") + bundle().scriptTag("reading-aids.js")));

    site.write("graph.html",
               page("Graph", "<div class=\"welmora-graph-wrap\" style=\"position:fixed; inset:3.25rem 0 0 0\">"
                             "<canvas id=\"welmora-graph\" style=\"width:100%; height:100%; display:block\"></canvas></div>\n"
                             "<script src=\"assets/welmora-graph.js\" defer></script>"));
    // Besides three real nodes, graph.json holds a self-loop and an edge to missing.html, which
    // the browser check expects to be dropped while all three nodes are still drawn.
    json graph = {
        {"nodes", json::array({{{"id", "notes_first.html"}, {"title", "First"}, {"tags", json::array()}},
                               {{"id", "notes_second.html"}, {"title", "Second note"}, {"tags", {"Draft"}}},
                               {{"id", "notes_third.html"}, {"title", "Third"}, {"tags", json::array()}}})},
        {"edges", json::array({{{"source", "notes_first.html"}, {"target", "notes_second.html"}},
                               {{"source", "notes_second.html"}, {"target", "notes_third.html"}},
                               {{"source", "notes_third.html"}, {"target", "notes_third.html"}},
                               {{"source", "notes_first.html"}, {"target", "missing.html"}}})},
    };
    site.write("graph.json", graph.dump(2));

    // The app's graph page: the data inlined as a page global, the script loaded right after it.
    json app = {
        {"nodes", json::array({{{"id", "Notes/Plan.md"}, {"title", "Plan"}, {"tags", json::array()}},
                               {{"id", "Ideas.md"}, {"title", "Ideas"}, {"tags", json::array()}},
                               {{"id", "tag:project/alpha"}, {"title", "#project/alpha"}, {"tags", json::array()}, {"kind", "tag"}},
                               {{"id", "Lone.md"}, {"title", "Lone"}, {"tags", json::array()}}})},
        {"edges", json::array({{{"source", "Notes/Plan.md"}, {"target", "Ideas.md"}},
                               {{"source", "Notes/Plan.md"}, {"target", "tag:project/alpha"}}})},
    };
    // The inline script comes first and neither script is deferred, so they run in document order
    // and window.WELMORA_GRAPH exists before the graph script starts.
    site.write("app-graph.html",
               "<!doctype html><html><head><meta charset=\"utf-8\">\n<style>\n"
               "  html,body{margin:0;height:100%;overflow:hidden;}\n"
               "  #welmora-graph{width:100vw;height:100vh;display:block;}\n</style></head>\n<body>\n"
               "  <canvas id=\"welmora-graph\"></canvas>\n  <script>window.WELMORA_GRAPH = " + app.dump() +
               ";</script>\n  <script src=\"assets/welmora-graph.js\"></script>\n</body></html>");
}

}  // namespace

TEST(SiteAssets, IconsAreImagesOfTheirSizes) {
    struct Row {
        const char* name;
        std::uint32_t size;
    };
    for (const Row& row : {Row{"favicon-32.png", 32}, Row{"apple-touch-icon.png", 180}}) {
        auto bytes = bundle().asset(row.name);
        ASSERT_TRUE(bytes.has_value()) << row.name;
        // A PNG needs at least 33 bytes: an 8-byte signature, then the IHDR chunk's 4-byte length,
        // 4-byte type and 13 data bytes, plus its 4-byte checksum (8 + 4 + 4 + 13 + 4 = 33). This
        // also keeps the reads at offsets 16 to 23 in range.
        ASSERT_GT(bytes->size(), 33u) << row.name;
        // The standard eight-byte PNG signature opens the file.
        EXPECT_EQ(bytes->substr(0, 8), "\x89PNG\r\n\x1a\n") << row.name;
        EXPECT_EQ(bytes->substr(12, 4), "IHDR") << row.name;
        // IHDR data starts with width at offset 16 and height at offset 20, both big-endian; each
        // icon must be square at its listed size.
        EXPECT_EQ(bigEndian(*bytes, 16), row.size) << row.name;
        EXPECT_EQ(bigEndian(*bytes, 20), row.size) << row.name;
        EXPECT_NE(bytes->find("IEND"), std::string::npos) << row.name;
    }
    auto svg = bundle().asset("favicon.svg");
    ASSERT_TRUE(svg.has_value());
    EXPECT_TRUE(svg->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << *svg;
    // Scripts written into pages must not end their own script element early.
    for (const char* name : {"wikilink-preview.js", "reading-aids.js"}) {
        std::string tag = bundle().scriptTag(name);
        ASSERT_TRUE(tag.starts_with("<script>\n")) << name;
        // "</script>" is 9 characters, so finding the first "</script" at size() - 9 means the
        // closing tag comes last and the script text holds no earlier closing tag.
        EXPECT_EQ(tag.find("</script"), tag.size() - 9) << name;
    }
}

TEST(SiteAssets, SearchGraphAndPageScriptsRunInTheBrowser) {
    // A missing Chromium skips the test, while a missing node fails it.
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    auto node = welmora::process::findInPath("node");
    ASSERT_TRUE(node.has_value()) << "node is not installed";
    TempDir site;
    writeSite(site);
    SiteServer server(site.path());

    const fs::path script = fs::path(WELMORA_SOURCE_DIR) / "tests/kit/publish/browser/site_check.mjs";
    welmora::process::Options options;
    options.timeout = std::chrono::minutes(5);  // a hung browser must not hang the suite
    // The node script is given the site root and reports its findings as JSON on standard output.
    auto run = welmora::process::run(*node, {script.string(), server.url()}, options);
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errorOutput;
    // json::parse throws on output that is not JSON, which fails the test.
    json result = json::parse(run.output);
    ASSERT_FALSE(result.contains("error")) << result.dump(2);

    // Search: the hostile title is shown as text, the unsafe address is left out, the keyboard
    // opens the active result.
    const json& search = result["search"];
    // The title is shown literally as text, not parsed into elements, so no image is created and
    // no marker attribute is set.
    EXPECT_EQ(search["titles"], json({"<img src=x onerror=\"" MARK("search") "\">"})) << search.dump(2);
    // Result addresses come back as absolute URLs on the local server.
    EXPECT_EQ(search["hrefs"], json({server.url("notes_first.html")}));
    EXPECT_EQ(search["snippets"], json({"The first note <b>mentions</b> an image tag."}));
    EXPECT_EQ(search["elementsInTitles"], 0);
    EXPECT_EQ(search["images"], 0);
    EXPECT_EQ(search["marked"], false);
    EXPECT_EQ(search["empty"], "No matching notes");
    EXPECT_EQ(search["activeAfterArrow"], 1);
    EXPECT_EQ(search["opened"], "/notes_second.html");
    EXPECT_EQ(search["problems"], json::array()) << search.dump(2);

    // The site's graph: graph.json's three notes drawn (the loop and the edge to a missing page
    // dropped), a click opens the node's page.
    const json& siteGraph = result["siteGraph"];
    std::vector<std::string> ids;
    for (const auto& n : siteGraph["nodes"]) {
        ids.push_back(n["id"]);
        EXPECT_EQ(n["painted"], true) << n.dump();
    }
    // Nodes are drawn in the same order as in graph.json.
    EXPECT_EQ(ids, (std::vector<std::string>{"notes_first.html", "notes_second.html", "notes_third.html"}));
    EXPECT_EQ(siteGraph["opened"], "/notes_second.html");
    EXPECT_EQ(siteGraph["problems"], json::array()) << siteGraph.dump(2);

    // The app's graph: the page global is drawn instead of graph.json, and a click is posted to
    // the host, which decides what to open.
    const json& hostGraph = result["hostGraph"];
    ids.clear();
    for (const auto& n : hostGraph["nodes"]) {
        ids.push_back(n["id"]);
        EXPECT_EQ(n["painted"], true) << n.dump();
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"Notes/Plan.md", "Ideas.md", "tag:project/alpha", "Lone.md"}));
    // In the app's page a click on the tag node is posted to the "graphNode" handler with the node
    // id as body, and the page does not navigate.
    EXPECT_EQ(hostGraph["posted"], json::parse(R"([{"handler": "graphNode", "body": "tag:project/alpha"}])"));
    EXPECT_EQ(hostGraph["stayed"], "/app-graph.html");
    EXPECT_EQ(hostGraph["problems"], json::array()) << hostGraph.dump(2);

    // A note page: heading anchors, the contents list with its active entry, the progress bar and
    // the linked section's preview as plain text.
    const json& note = result["notePage"];
    // All four headings get anchors, the h4 included.
    EXPECT_EQ(note["anchors"], json({"#one", "#detail", "#two", "#minor"}));
    // The contents list has h2 and h3 entries only, so the h4 "Minor" has none.
    EXPECT_EQ(note["toc"], json({"toc-h2 Part One", "toc-h3 Detail", "toc-h2 Part Two"}));
    EXPECT_EQ(note["progress"], "100%");
    EXPECT_EQ(note["activeEntry"], "Part Two");
    // The preview runs from the linked heading up to the next one and is plain text, so the "bold"
    // markup is gone and "Later" is left out.
    EXPECT_EQ(note["popover"], json({{"title", "The Part"}, {"text", "Inside the part, with bold words."}, {"elements", 2}}));
    // The preview is a single tooltip placed 6 pixels below the link and kept inside the page.
    EXPECT_EQ(note["popoverPlacement"], json({{"role", "tooltip"}, {"gapBelowLink", 6}, {"insidePage", true}, {"count", 1}}));
    EXPECT_EQ(note["marked"], false);
    EXPECT_EQ(note["problems"], json::array()) << note.dump(2);
}
