// The fixture vault built into a site and served as "welmora serve-site" serves it, read in
// headless Chromium (Debian's, driven by node over the DevTools protocol): the note pages' scripts
// load cleanly, the search box finds a note and leads to its page, graph.html draws every note of
// graph.json and opens the page of the node clicked, and the not-found page answered at a missing
// address two folders deep is styled and leads back home (the site was built without a base
// address, so its addresses are relative).
#include "kit/publish/site_builder.hpp"

#include "kit/support/process.hpp"
#include "kit/vault/vault.hpp"
#include "server/http_server.hpp"
#include "server/static_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using welmora::testing::TempDir;

namespace welmora {
namespace {

TEST(SiteInBrowser, BuiltSiteSearchesDrawsItsGraphAndLoadsCleanly) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    auto node = process::findInPath("node");
    ASSERT_TRUE(node.has_value()) << "node is not installed";

    TempDir dir;
    const fs::path vault = dir / "vault";
    const fs::path site = dir / "site";
    fs::copy(fs::path(WELMORA_FIXTURES_DIR) / "site", vault, fs::copy_options::recursive);
    SiteBuildOptions options;
    options.siteName = "Fixture";
    options.environment = fixedEnvironment({});
    SiteBuilder::build(Vault(vault), site, options, ResourceBundle(Resources::bundleFolder()));

    WelmoraHTTPServer server;
    server.start(StaticFiles::handler(site), "127.0.0.1", 0);
    const std::string root = *server.baseURL() + "/";

    const fs::path script = fs::path(WELMORA_SOURCE_DIR) / "tests/kit/publish/browser/built_site_check.mjs";
    process::Options run;
    run.timeout = std::chrono::minutes(5);  // a hung browser must not hang the suite
    auto check = process::run(*node, {script.string(), root, "notes_Plan.html", "the big idea", "./notes_Big%20Idea.html",
                                      "notes/deeper/missing.html"},
                              run);
    server.stop();
    ASSERT_EQ(check.exitCode, 0) << check.output << check.errorOutput;
    const json result = json::parse(check.output);
    ASSERT_FALSE(result.contains("error")) << result.dump(2);

    // The note page loads its scripts without a console error; the search lists the note and
    // its result opens that note's page (the space in its name kept encoded once).
    const json& note = result["notePage"];
    EXPECT_EQ(note["title"], "Plan \u2014 Fixture");
    EXPECT_GE(note["scripts"], 4) << note.dump(2);  // search, footnote and wikilink previews, reading aids
    EXPECT_EQ(note["consoleErrors"], json::array()) << note.dump(2);
    EXPECT_EQ(note["problems"], json::array()) << note.dump(2);
    ASSERT_FALSE(note["results"].empty()) << note.dump(2);
    EXPECT_EQ(note["results"][0], (json{{"title", "The Big Idea"}, {"href", root + "notes_Big%20Idea.html"}})) << note.dump(2);
    EXPECT_EQ(note["opened"], (json{{"path", "/notes_Big%20Idea.html"}, {"title", "The Big Idea \u2014 Fixture"}}));
    // There the only console error is the image written outside the vault, which the build
    // leaves as written and the site does not hold.
    ASSERT_EQ(note["openedConsoleErrors"].size(), 1u) << note.dump(2);
    EXPECT_EQ(note["openedConsoleErrors"][0]["url"], root + "secret.png");
    EXPECT_EQ(note["openedProblems"], json::array()) << note.dump(2);

    // The graph draws every node of graph.json, and a click opens the node's page.
    const json graphData = json::parse(dir.read("site/graph.json"));
    std::vector<std::string> expected;
    for (const json& n : graphData["nodes"]) expected.push_back(n["id"]);
    const json& graph = result["graph"];
    std::vector<std::string> drawn;
    for (const json& n : graph["nodes"]) {
        drawn.push_back(n["id"]);
        EXPECT_EQ(n["painted"], true) << n.dump();
    }
    EXPECT_EQ(drawn, expected);
    EXPECT_EQ(graph["opened"], (json{{"path", "/notes_Big%20Idea.html"}, {"title", "The Big Idea \u2014 Fixture"}}));
    EXPECT_EQ(graph["consoleErrors"], json::array()) << graph.dump(2);
    EXPECT_EQ(graph["problems"], json::array()) << graph.dump(2);

    const json& notFound = result["notFound"];
    EXPECT_EQ(notFound["title"], "Not found \u2014 Fixture");
    EXPECT_EQ(notFound["stylesheets"], json::array({root + "assets/reader.css"})) << notFound.dump(2);
    EXPECT_EQ(notFound["consoleErrors"], json::array()) << notFound.dump(2);
    EXPECT_EQ(notFound["problems"], json::array()) << notFound.dump(2);
    EXPECT_EQ(notFound["back"], root + "index.html");
    EXPECT_EQ(notFound["opened"]["path"], "/index.html") << notFound.dump(2);
}

}  // namespace
}  // namespace welmora
