// Pages in a real browser: headless Chromium (Debian's) driven by node over the DevTools
// protocol, with the welmora-asset URLs served from the built resource folder by a server on
// 127.0.0.1, as the web-view hosts serve them from the same folder.
#include "kit/pages/editor_page.hpp"
#include "kit/pages/resources.hpp"
#include "kit/pages/sample_vault.hpp"
#include "kit/support/process.hpp"
#include "support/welmora_run.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using nlohmann::json;
using welmora::testing::LocalServer;
namespace Resources = welmora::Resources;
namespace fs = std::filesystem;

namespace {

const fs::path kScripts = fs::path(WELMORA_SOURCE_DIR) / "tests/kit/pages/browser";

// Serves one page at /page.html, the resource folder at /assets/<name> (the page's
// welmora-asset URLs point there) and, when given, the files of a note folder beside the page.
class PageServer {
public:
    explicit PageServer(std::string page, std::optional<fs::path> folder = std::nullopt) {
        auto& s = server_.server();
        s.Get(R"(/assets/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            auto bytes = bundle_.asset(req.matches[1].str());
            if (!bytes) {
                res.status = 404;
                return;
            }
            res.set_content(*bytes, Resources::mimeType(req.matches[1].str()));
        });
        s.Get("/page.html", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(page_, "text/html; charset=utf-8");
        });
        if (folder) {
            s.Get(R"(/([^/]+))", [folder](const httplib::Request& req, httplib::Response& res) {
                auto bytes = welmora::ResourceBundle(*folder).asset(req.matches[1].str());
                if (!bytes) {
                    res.status = 404;
                    return;
                }
                res.set_content(*bytes, Resources::mimeType(req.matches[1].str()));
            });
        }
        const std::string from(Resources::assetURLPrefix);
        std::string to = server_.url("/assets/");
        for (auto at = page.find(from); at != std::string::npos; at = page.find(from, at + to.size())) {
            page.replace(at, from.size(), to);
        }
        page_ = std::move(page);
        server_.start();
    }
    std::string url() const { return server_.url("/page.html"); }

private:
    const welmora::ResourceBundle bundle_{Resources::bundleFolder()};
    LocalServer server_;
    std::string page_;
};

json runCheck(const std::string& script, const std::string& url, const std::vector<std::string>& extra = {}) {
    auto node = welmora::process::findInPath("node");
    if (!node) {
        ADD_FAILURE() << "node is not installed";
        return json::object();
    }
    std::vector<std::string> arguments = {(kScripts / script).string(), url};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto run = welmora::process::run(*node, arguments);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    try {
        return json::parse(run.output);
    } catch (const json::exception&) {
        ADD_FAILURE() << "no result from " << script << ": " << run.output << run.errorOutput;
        return json::object();
    }
}

}  // namespace

TEST(BrowserPages, EditorPostsChangeSaveWikilinkFocusAndBlur) {
    const std::string content = "# Plan\n\nA </script><!-- & \"q\" \\ tab\t and \u2028 stay.";
    PageServer server(welmora::EditorPage::render(content, {"Project Plan", "Other <Note>"},
                                                  {"planning", "area/links"}, std::nullopt));
    json result = runCheck("editor_check.mjs", server.url());
    ASSERT_FALSE(result.contains("error")) << result.dump(2);
    EXPECT_EQ(result["problems"], json::array()) << result.dump(2);

    const json& posted = result["posted"];
    ASSERT_TRUE(posted.is_array());
    ASSERT_FALSE(posted.empty());
    // Once, after the page's first frame: the host shows the page from then on.
    const json drawn = {{"type", "drawn"}, {"version", 0}};
    EXPECT_EQ(std::count(posted.begin(), posted.end(), drawn), 1) << posted.dump();
    json events = json::array();
    for (const auto& m : posted)
        if (m != drawn) events.push_back(m);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), json({{"type", "focus"}, {"version", 0}}));
    EXPECT_EQ(events.back(), json({{"type", "blur"}, {"version", 1}})) << "sent after the host's text of version 1";

    const std::string edited = content + "\nSee [[Project Plan]] #planning";
    std::string lastChange;
    std::vector<std::string> saves, targets;
    for (const auto& m : posted) {
        std::string type = m.value("type", "");
        if (type == "change") lastChange = m.value("content", "");
        if (type == "save") saves.push_back(m.value("content", ""));
        if (type == "wikilink") targets.push_back(m.value("target", ""));
    }
    EXPECT_EQ(lastChange, edited);  // the note's text reached the editor unchanged
    EXPECT_EQ(saves, std::vector<std::string>{edited});
    EXPECT_EQ(targets, std::vector<std::string>{"Project Plan"});
    EXPECT_EQ(result["changesBeforeSet"], result["changesAfterSet"]);
}

// Each line keeps its own end, byte for byte, in a note that mixes them: only the lines the user
// edits may change, and a line end the user types takes the note's usual (first) one.
TEST(BrowserPages, EditorKeepsEveryLinesOwnEnd) {
    const std::string note = "# Fig\nsecond\r\nthird\r\nfourth\rfifth\n\r\nseventh";
    PageServer server(welmora::EditorPage::render(note, {}, {}, std::nullopt));
    json result = runCheck("line_ends_check.mjs", server.url());
    ASSERT_FALSE(result.contains("error")) << result.dump(2);
    EXPECT_EQ(result["problems"], json::array()) << result.dump(2);
    EXPECT_EQ(result["texts"], json({
                                   "# Fig\nsecond!\r\nthird\r\nfourth\rfifth\n\r\nseventh",
                                   "# Fig\nsecond!\r\nthird\r\nfourth\rfifth\n\r\nseventh\nx",
                                   "a!\r\nb\nc\r\n",
                                   "a!\r\nb\r\nN\nc\r\n",
                                   "a!\r\nb\r\nN\nc",
                               }))
        << result.dump(2);
}

TEST(BrowserPages, DumpedShowcaseHighlightsCodeRendersMathAndDrawsTheDiagram) {
    // The example vault's showcase note holds code with a file name and a marked line, inline
    // and display math, a diagram, a footnote and an image.
    welmora::testing::TempDir vault;
    welmora::SampleVault::create(vault.path());
    auto dump = welmora::process::run(welmora::testing::welmoraProgram(), {"--dump", (vault / "Markdown Showcase.md").string()});
    ASSERT_EQ(dump.exitCode, 0) << dump.errorOutput;
    ASSERT_NE(dump.output.find("welmora-asset://assets/mermaid.js"), std::string::npos) << dump.output;

    PageServer server(dump.output, vault.path());  // diagram.svg lies beside the note
    json result = runCheck("reader_check.mjs", server.url());
    ASSERT_FALSE(result.contains("error")) << result.dump(2);
    EXPECT_EQ(result["problems"], json::array()) << result.dump(2);

    EXPECT_GT(result["highlightedTokens"].get<int>(), 0);
    EXPECT_EQ(result["mathElements"], 2);  // the inline and the display formula
    EXPECT_EQ(result["mathErrors"], 0);
    EXPECT_EQ(result["diagramSvgs"], 1);
    EXPECT_EQ(result["diagramLabels"], json({"Write a note", "Link it", "Publish"}));
    EXPECT_EQ(result["copyButtons"], 1);  // the diagram gets none
    EXPECT_EQ(result["captions"], json({"greet.py"}));
    EXPECT_EQ(result["highlightedLines"], 1);
    EXPECT_NE(result["footnotePopover"].get<std::string>().find("Like this one."), std::string::npos);
    EXPECT_EQ(result["footnotePlacement"], json({{"role", "tooltip"}, {"gapBelowLink", 6}, {"insidePage", true}, {"count", 1}}));
    EXPECT_EQ(result["lightboxes"], 1);
    EXPECT_EQ(result["katexLinkWithTrust"], false);
    EXPECT_EQ(result["mermaidSecurityLevel"], "strict");
}

TEST(BrowserPages, DiagramLabelsKeepTextFormattingOnly) {
    // A login form posting elsewhere, a style element that would hide the page, a styled bold
    // text and a link, and a diagram whose own directive tries to allow form controls again.
    const std::string note =
        "# Diagrams\n\n"
        "```mermaid\n"
        "graph LR\n"
        "A[\"<form action='https://x.example/c' method='post'><input type='password'><button>Unlock</button></form>\"]"
        " --> B[\"<b style='color:red'>Bold</b> <a href='https://x.example/'>away</a><style>body{display:none}</style>\"]\n"
        "```\n\n"
        "```mermaid\n"
        "%%{init: {\"securityLevel\": \"loose\", \"dompurifyConfig\": {\"ADD_TAGS\": [\"form\", \"input\", \"button\"]}}}%%\n"
        "graph LR\n"
        "C[\"<form><input type='text'><button>Again</button></form>\"]\n"
        "```\n";
    welmora::testing::TempDir folder;
    const fs::path path = folder / "Diagrams.md";
    std::ofstream(path, std::ios::binary) << note;
    auto dump = welmora::process::run(welmora::testing::welmoraProgram(), {"--dump", path.string()});
    ASSERT_EQ(dump.exitCode, 0) << dump.errorOutput;

    PageServer server(dump.output);
    json result = runCheck("diagram_labels_check.mjs", server.url(), {"2"});
    ASSERT_FALSE(result.contains("error")) << result.dump(2);
    EXPECT_EQ(result["problems"], json::array()) << result.dump(2);
    EXPECT_EQ(result["labels"], json({"Unlock", "Bold away", "Again"}));
    EXPECT_EQ(result["formControls"], 0);
    EXPECT_EQ(result["styleElements"], 0);
    EXPECT_EQ(result["links"], 0);
    EXPECT_EQ(result["styledLabelContent"], 0);
    EXPECT_EQ(result["bold"], 1);  // text formatting stays
    EXPECT_EQ(result["pageStillShown"], true);
}
