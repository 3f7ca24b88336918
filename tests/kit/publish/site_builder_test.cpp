// A whole site build of a small fixture vault, checked file by file: the tree, the JSON files,
// the sitemap and what the pages link to; and the folders a build refuses to empty.
#include "kit/markdown/parser.hpp"
#include "kit/publish/site_builder.hpp"

#include "kit/publish/site_output.hpp"
#include "kit/publish/site_rewrite.hpp"
#include "kit/support/parallel.hpp"
#include "kit/support/process.hpp"
#include "kit/support/url.hpp"
#include "kit/vault/vault.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>
#include <set>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora {
namespace {

std::set<std::string> filesBelow(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) found.insert(fs::relative(entry.path(), folder).generic_string());
    }
    return found;
}

class SiteBuild : public ::testing::Test {
protected:
    TempDir dir;
    fs::path vault = dir / "vault";
    fs::path site = dir / "site";
    ResourceBundle resources{Resources::bundleFolder()};

    void SetUp() override {
        fs::copy(fs::path(WELMORA_FIXTURES_DIR) / "site", vault, fs::copy_options::recursive);
        dir.write("secret.png", "outside the vault");
    }
    SiteBuildResult build(SiteBuildOptions options = {}) {
        options.siteName = "Fixture";
        options.environment = fixedEnvironment({});
        Vault notes(vault);
        return SiteBuilder::build(notes, site, options, resources);
    }
    std::string page(const std::string& name) { return dir.read("site/" + name); }
};

TEST_F(SiteBuild, WritesEveryFileOfTheSite) {
    SiteBuildOptions options;
    options.baseURL = "https://example.org/docs/";
    options.contactEmail = "me@example.org";
    SiteBuildResult result = build(options);
    EXPECT_EQ(result.pageCount, 4u);
    EXPECT_EQ(result.imageCount, 1u);

    std::set<std::string> expected = {"404.html", "all.html", "graph.html", "graph.json", "index.html", "notes_Big Idea.html",
                                      "notes_Plan.html", "notes_Shared.html", "search.json", "sitemap.xml", "tag-draft.html",
                                      "tag-guide.html", "tag-inline.html", "tag-project.html", "tag-project_alpha.html", "tags.html",
                                      "assets/images_diagram.png"};
    for (const std::string& asset : SiteBuilder::bundleAssets()) {
        if (resources.asset(asset)) expected.insert("assets/" + asset);
    }
    EXPECT_EQ(filesBelow(site), expected);

    nlohmann::json search = nlohmann::json::parse(page("search.json"));
    ASSERT_EQ(search.size(), 4u);
    EXPECT_EQ(search[0]["url"], "./index.html");
    EXPECT_EQ(search[1], (nlohmann::json{{"title", "The Big Idea"},
                                         {"url", "./notes_Big%20Idea.html"},
                                         {"text", nlohmann::json::parse(page("search.json"))[1]["text"]}}));
    EXPECT_TRUE(search[1]["text"].get<std::string>().starts_with("# The Big Idea Links back [[index|home]]"));
    EXPECT_EQ(search[2]["title"], "Plan");

    nlohmann::json graph = nlohmann::json::parse(page("graph.json"));
    std::set<std::pair<std::string, std::string>> edges;
    for (const auto& edge : graph["edges"]) edges.emplace(edge["source"], edge["target"]);
    EXPECT_EQ(edges, (std::set<std::pair<std::string, std::string>>{{"./index.html", "./notes_Big%20Idea.html"},
                                                                    {"./index.html", "./notes_Plan.html"},
                                                                    {"./index.html", "./notes_Shared.html"},
                                                                    {"./notes_Big%20Idea.html", "./index.html"},
                                                                    {"./notes_Big%20Idea.html", "./notes_Plan.html"},
                                                                    {"./notes_Plan.html", "./notes_Big%20Idea.html"}}));
    ASSERT_EQ(graph["nodes"].size(), 4u);
    EXPECT_EQ(graph["nodes"][1]["tags"], (nlohmann::json{"Project/Alpha", "draft"}));  // as written, "#" dropped

    const std::string sitemap = page("sitemap.xml");
    const std::size_t all = sitemap.find("https://example.org/docs/all.html");
    const std::size_t home = sitemap.find("https://example.org/docs/index.html");
    ASSERT_NE(all, std::string::npos);
    ASSERT_NE(home, std::string::npos);
    EXPECT_LT(all, home);
    EXPECT_NE(sitemap.find("https://example.org/docs/notes_Big%20Idea.html"), std::string::npos);

    // The root note is the home page and inlines the note it embeds; the listing moves to all.html.
    EXPECT_NE(page("index.html").find("<div class=\"welmora-embed\">"), std::string::npos);
    EXPECT_NE(page("index.html").find("Shared text embedded"), std::string::npos);
    EXPECT_NE(page("all.html").find("notes_Plan.html"), std::string::npos);

    // Links go to published pages, headings to their slugs; the unpublished note is plain text;
    // the image inside the vault is copied, the one outside is left as written and not copied.
    const std::string idea = page("notes_Big Idea.html");
    EXPECT_NE(idea.find("href=\"./notes_Plan.html#next-steps\""), std::string::npos);
    EXPECT_NE(idea.find("<span class=\"wikilink unresolved\">Private</span>"), std::string::npos);
    EXPECT_NE(idea.find("assets/images_diagram.png"), std::string::npos);
    EXPECT_NE(idea.find("../../secret.png"), std::string::npos);
    EXPECT_NE(idea.find("href=\"./tag-project_alpha.html\""), std::string::npos);
    EXPECT_EQ(idea.find("Not on the site"), std::string::npos);

    // A tag page lists its own notes and those of the tags below it, each once.
    const std::string project = page("tag-project.html");
    EXPECT_NE(project.find("notes_Plan.html"), std::string::npos);
    EXPECT_NE(project.find("notes_Big%20Idea.html"), std::string::npos);
    EXPECT_EQ(page("tag-project_alpha.html").find("notes_Plan.html"), std::string::npos);

    // A second build replaces the first.
    dir.write("site/stale.html", "from before");
    build(options);
    EXPECT_FALSE(fs::exists(site / "stale.html"));
}

TEST_F(SiteBuild, EntriesThatAreNotFilesNeitherStallTheBuildNorReachTheSite) {
    // A named pipe, a socket and a device, named like notes and like images a page shows: the
    // build never waits on them and copies none of them.
    testing::SpecialFiles notesLike(vault / "notes");
    testing::SpecialFiles imagesLike(vault / "images", ".png");
    dir.write("vault/notes/Gallery.md",
              "---\npublished: true\n---\n![a](../images/pipe.png) ![b](../images/socket.png) ![c](../images/device.png)\n"
              "![d](pipe.png) [[pipe]]\n");
    SiteBuildResult result;
    EXPECT_TRUE(imagesLike.finish([&] { result = build(); }));
    EXPECT_EQ(result.pageCount, 5u);
    EXPECT_EQ(result.imageCount, 1u);
    for (const std::string& file : filesBelow(site)) {
        EXPECT_EQ(file.find("pipe"), std::string::npos) << file;
        EXPECT_EQ(file.find("socket"), std::string::npos) << file;
        EXPECT_EQ(file.find("device"), std::string::npos) << file;
    }
}

// Every file of a built site with its bytes.
std::map<std::string, std::string> siteFiles(const TempDir& dir, const fs::path& site) {
    std::map<std::string, std::string> files;
    for (const std::string& file : filesBelow(site)) files[file] = dir.read(fs::relative(site / file, dir.path()).string());
    return files;
}

// The files that one of two sites lacks or holds with other bytes.
std::vector<std::string> differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::vector<std::string> differ;
    for (const auto& [file, bytes] : a) {
        if (auto other = b.find(file); other == b.end() || other->second != bytes) differ.push_back(file);
    }
    for (const auto& [file, bytes] : b) {
        if (!a.contains(file)) differ.push_back(file);
    }
    return differ;
}

TEST_F(SiteBuild, ShortOfDescriptorsABuildFailsSayingSoOrPublishesTheWholeSite) {
    // With ever more descriptors to spare (one thread, the vault read beforehand), each build
    // either fails with an error that names the shortage, leaving the previous site as it was,
    // or writes the same site as a build that never ran short, where an image that could not be
    // copied was left out of a site whose build succeeded (with three to spare), and a note or a
    // script of the bundle that could not be read went unnamed. With the bundle and without one,
    // whose lookups take descriptors of their own before the notes are read.
    SiteBuildOptions options;
    options.siteName = "Fixture";
    options.environment = fixedEnvironment({});
    const Vault notes(vault);
    for (const bool bundled : {true, false}) {
        SCOPED_TRACE(bundled ? "with the bundle" : "without a bundle");
        const ResourceBundle bundle = bundled ? resources : ResourceBundle(std::nullopt);
        SiteBuilder::build(notes, site, options, bundle);
        const std::map<std::string, std::string> whole = siteFiles(dir, site);
        std::vector<std::string> failures;
        bool built = false;
        for (int spare = 0; spare < 64 && !built; ++spare) {
            std::optional<std::string> failure;
            {
                ParallelWidthLimit oneThread(1);
                testing::DescriptorsLeft shortage(spare);
                try {
                    SiteBuilder::build(notes, site, options, bundle);
                    built = true;
                } catch (const std::exception& error) {
                    failure = error.what();
                }
            }
            if (failure) {
                EXPECT_NE(failure->find("Too many open files"), std::string::npos) << spare << ": " << *failure;
                failures.push_back(*failure);
            }
            EXPECT_EQ(differences(siteFiles(dir, site), whole), std::vector<std::string>{}) << spare << " to spare";
        }
        EXPECT_TRUE(built);
        // What could not be had is named: the bundle's files (read first, so that the pages
        // have their scripts), else the first note.
        const std::string named = bundled ? "cannot look up " + resources.folder()->string()
                                          : "cannot read " + (vault / "index.md").string() + " now: ";
        const bool found = std::any_of(failures.begin(), failures.end(), [&](const std::string& failure) { return failure.starts_with(named); });
        EXPECT_TRUE(found) << named << " in " << ::testing::PrintToString(failures);
    }
}

TEST_F(SiteBuild, WithoutBaseAddressOrPublishedNotes) {
    for (const auto& entry : fs::recursive_directory_iterator(vault)) {
        if (entry.path().extension() == ".md") fs::remove(entry.path());
    }
    dir.write("vault/draft.md", "no frontmatter");
    SiteBuildResult result = build();
    EXPECT_EQ(result.pageCount, 0u);
    EXPECT_FALSE(fs::exists(site / "sitemap.xml"));
    // Every page's header links to the tag index, which says there are no tags.
    EXPECT_NE(page("index.html").find("href=\"./tags.html\""), std::string::npos);
    EXPECT_NE(page("tags.html").find("There are no tags yet."), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(page("search.json")), nlohmann::json::array());
    EXPECT_EQ(nlohmann::json::parse(page("graph.json")), (nlohmann::json{{"nodes", nlohmann::json::array()}, {"edges", nlohmann::json::array()}}));
    EXPECT_TRUE(fs::exists(site / "index.html"));
    EXPECT_TRUE(fs::exists(site / "404.html"));

    SiteBuildOptions all;
    all.publishAll = true;
    EXPECT_EQ(build(all).pageCount, 1u);
}

// search.json and graph.json are laid out exactly as the JSON library prints them (two-space
// indent, keys in order, escapes), whatever the titles, snippets and tags hold; with no page too.
TEST_F(SiteBuild, DataFilesAreLaidOutAsTheJSONLibraryPrintsThem) {
    auto expectLaidOut = [&](const std::string& name) {
        const std::string text = page(name);
        EXPECT_EQ(text, nlohmann::json::parse(text).dump(2, ' ', false) + "\n") << name;
    };
    dir.write("vault/odd.md", "---\ntitle: \"say \\\"hi\\\" \\\\ back\\tslash \\x01 \\x7f é 🌱\"\n"
                              "tags: [\"q\\\"uote\", \"tab\\there\", \"ü\"]\npublished: true\n---\n"
                              "Body with \"quotes\", a \\ backslash, \x7f, é and \t a tab.\n");
    dir.write("vault/bare.md", "---\npublished: true\ntags: []\n---\nNo title.\n");
    build();
    expectLaidOut("search.json");
    expectLaidOut("graph.json");
    const nlohmann::json graph = nlohmann::json::parse(page("graph.json"));
    bool seen = false;
    for (const nlohmann::json& node : graph["nodes"]) {
        if (node["id"] != "./odd.html") continue;
        seen = true;
        EXPECT_EQ(node["title"], "say \"hi\" \\ back\tslash \x01 \x7f é 🌱");
        EXPECT_EQ(node["tags"], (nlohmann::json{"q\"uote", "tab\there", "ü"}));
    }
    EXPECT_TRUE(seen);

    for (const auto& entry : fs::recursive_directory_iterator(vault)) {
        if (entry.path().extension() == ".md") fs::remove(entry.path());
    }
    build();
    expectLaidOut("search.json");
    expectLaidOut("graph.json");
}

TEST_F(SiteBuild, RefusesToEmptyTheVault) {
    site = vault;
    Vault notes(vault);
    SiteBuildOptions options;
    EXPECT_THROW(SiteBuilder::build(notes, vault, options, resources), SiteOutputError);
    EXPECT_TRUE(fs::exists(vault / "index.md"));
}

// Notes whose natural page is one the build writes itself, or another note's: every note still
// has a page of its own, and every link, listing entry, search record and graph node leads to it.
TEST(SiteBuildNames, EveryNoteKeepsAPageOfItsOwn) {
    TempDir dir;
    const std::vector<std::string> paths = {"graph.md", "tags.md", "404.md", "all.md", "tag-demo.md", "index.md", "index.markdown",
                                            "sub/index.md", "sub_index.md", "a/b.md", "a_b.md", "graph-2.md"};
    std::string hub = "Tagged #demo. Links:";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        dir.write("vault/" + path, "---\ntitle: Note " + std::to_string(i) + "\npublished: true\n---\nThe text of marker" +
                                       std::to_string(i) + "x alone.\n");
        hub += " [[" + path + "]]";
    }
    dir.write("vault/hub.md", "---\ntitle: Hub\npublished: true\n---\n" + hub + "\n");
    SiteBuildOptions options;
    options.siteName = "Names";
    options.environment = fixedEnvironment({});
    const SiteBuildResult result = SiteBuilder::build(Vault(dir / "vault"), dir / "site", options, ResourceBundle(Resources::bundleFolder()));
    ASSERT_EQ(result.pageCount, paths.size() + 1);

    std::map<std::string, std::string> pages;  // file -> text
    for (const auto& entry : fs::directory_iterator(dir / "site")) {
        if (entry.path().extension() == ".html") pages[entry.path().filename().string()] = dir.read("site/" + entry.path().filename().string());
    }
    // The page an address of the site leads to.
    auto pageAt = [&](std::string address) -> std::string {
        EXPECT_TRUE(address.starts_with("./")) << address;
        if (address.starts_with("./")) address.erase(0, 2);
        const std::optional<std::string> file = url::percentDecode(address.substr(0, address.find('#')));
        return file && pages.contains(*file) ? *file : std::string("(none: " + address + ")");
    };
    const nlohmann::json search = nlohmann::json::parse(dir.read("site/search.json"));
    const nlohmann::json graph = nlohmann::json::parse(dir.read("site/graph.json"));
    const std::string hubPage = pages.at("hub.html");
    // The href of the first link whose text is `text` on `page`.
    auto linkTo = [](const std::string& page, const std::string& text) -> std::string {
        const std::size_t at = page.find(">" + text + "</a>");
        if (at == std::string::npos) return "(no link " + text + ")";
        const std::size_t start = page.rfind("href=\"", at) + 6;
        return page.substr(start, page.find('"', start) - start);
    };
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const std::string marker = "marker" + std::to_string(i) + "x";
        const std::string title = "Note " + std::to_string(i);
        // The note's text is on exactly one page.
        std::vector<std::string> holding;
        for (const auto& [file, text] : pages) {
            if (text.find(marker) != std::string::npos) holding.push_back(file);
        }
        ASSERT_EQ(holding.size(), 1u) << ::testing::PrintToString(holding);
        const std::string own = holding.front();
        // Its listing entry (the root index note is the home page; the listing is all.html), its
        // search record, its graph node and the hub's wikilink all lead there.
        EXPECT_EQ(pageAt(linkTo(pages.at("all.html"), title)), own);
        EXPECT_EQ(pageAt(linkTo(hubPage, paths[i])), own);
        std::size_t searched = 0, drawn = 0;
        for (const auto& record : search) {
            if (record["title"] == title && pageAt(record["url"]) == own) ++searched;
        }
        for (const auto& node : graph["nodes"]) {
            if (node["title"] == title && pageAt(node["id"]) == own) ++drawn;
        }
        EXPECT_EQ(searched, 1u);
        EXPECT_EQ(drawn, 1u);
    }
    // The pages the build writes itself are its own.
    EXPECT_NE(pages.at("graph.html").find("<canvas id=\"welmora-graph\">"), std::string::npos);
    EXPECT_NE(pages.at("404.html").find(">404</h1>"), std::string::npos);
    EXPECT_NE(pages.at("tags.html").find("<h1 class=\"welmora-title\">Tags</h1>"), std::string::npos);
    EXPECT_NE(pages.at("tag-demo.html").find("<h1 class=\"welmora-title\">#demo</h1>"), std::string::npos);
    EXPECT_NE(pages.at("all.html").find("<ul class=\"site-index\">"), std::string::npos);
}

TEST_F(SiteBuild, PagesHaveNoBrokenInternalLinks) {
    std::optional<fs::path> linkchecker = process::findInPath("linkchecker");
    if (!linkchecker) {
        if (std::getenv("CI")) FAIL() << "linkchecker is not installed";
        GTEST_SKIP() << "linkchecker is not installed";
    }
    SiteBuildOptions options;
    options.contactEmail = "me@example.org";
    build(options);
    // Run as root, the checker reads files as an unprivileged user: the site must be readable.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    process::Options run;
    run.timeout = std::chrono::minutes(3);
    run.environment = {"HOME=" + dir.path().string()};
    process::Result result = process::run(*linkchecker, {"--no-status", "--no-warnings", "--ignore-url=^mailto:", (site / "all.html").string()}, run);
    EXPECT_TRUE(result.succeeded()) << result.output << result.errorOutput;
}

// Names that clash: two images whose copied names are the same, images named as the site's own
// icons, tags whose page names are the same. Each gets a file of its own, and every page shows
// its own picture and links its own tag's page. Only prose gives tags; a link to a note whose
// name reads as a URL scheme is a link inside the site.
// A page's tags are the chips its render writes: each published note is parsed once, for its
// render (and a page of sections once more, for the reader's chips), and the tag pages are
// those of the frontmatter and the chips.
TEST(SiteBuildNames, APagesChipsComeWithItsRender) {
    TempDir dir;
    constexpr int kNotes = 12;
    for (int i = 0; i < kNotes; ++i) {
        dir.write("vault/n" + std::to_string(i) + ".md", "---\npublished: true\ntags: [front]\n---\n# N\n\nProse #chip" +
                                                       std::to_string(i % 3) + " and `#code` [[n" + std::to_string((i + 1) % kNotes) + "]]\n");
    }
    dir.write("vault/sections.md", "---\npublished: true\nenhance: true\n---\n## One\n\n<a href=\"x\">\n\n## Two\n\nafter #open\n");
    SiteBuildOptions options;
    options.siteName = "Chips";
    options.environment = fixedEnvironment({});
    const std::uint64_t before = MarkdownParser::textsParsed();
    const SiteBuildResult result = SiteBuilder::build(Vault(dir / "vault"), dir / "site", options, ResourceBundle(Resources::bundleFolder()));
    EXPECT_EQ(MarkdownParser::textsParsed() - before, static_cast<std::uint64_t>(kNotes + 2));
    ASSERT_EQ(result.pageCount, static_cast<std::size_t>(kNotes + 1));
    std::set<std::string> tagPages;
    for (const auto& entry : fs::directory_iterator(dir / "site")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("tag-")) tagPages.insert(name);
    }
    // "#open" follows raw HTML's anchor left open in the reader: no chip, though the page of
    // sections closes the anchor before it.
    EXPECT_EQ(tagPages, (std::set<std::string>{"tag-chip0.html", "tag-chip1.html", "tag-chip2.html", "tag-front.html"}));
    EXPECT_NE(dir.read("site/tag-chip1.html").find("n4.html"), std::string::npos);
}

TEST(SiteBuildNames, ImagesAndTagsThatClashKeepFilesOfTheirOwn) {
    TempDir dir;
    const ResourceBundle resources(Resources::bundleFolder());
    dir.write("vault/media/x.png", "slashed");
    dir.write("vault/media_x.png", "underscored");
    dir.write("vault/media_x-2.png", "numbered by hand");
    dir.write("vault/favicon.svg", "vault svg");
    dir.write("vault/favicon-32.png", "vault 32");
    dir.write("vault/apple-touch-icon.png", "vault touch");
    const std::string front = "---\npublished: true\n---\n";
    dir.write("vault/slash.md", front + "![s](media/x.png) #a/b\n");
    dir.write("vault/under.md", front + "![u](media_x.png) ![n](media_x-2.png) #a_b\n");
    dir.write("vault/icons.md", front + "![1](favicon.svg) ![2](favicon-32.png) ![3](apple-touch-icon.png)\n");
    dir.write("vault/code.md", front + "`#include` and\n\n```\n#define X\n```\n\n    #indented\n\n[ref]: #anchor\n\n#prose &lt;x\n");
    dir.write("vault/a:b.md", front + "Colon note.\n");
    dir.write("vault/linker.md", front + "[to colon](a:b.md) and [out](https://example.org/)\n");
    SiteBuildOptions options;
    options.siteName = "Clashes";
    options.environment = fixedEnvironment({});
    const SiteBuildResult result = SiteBuilder::build(Vault(dir / "vault"), dir / "site", options, resources);
    EXPECT_EQ(result.imageCount, 6u);

    // The file an address of a page leads to, below the site.
    auto fileAt = [&](const std::string& address) -> std::string {
        std::string path = address.starts_with("./") ? address.substr(2) : address;
        path = path.substr(0, path.find('#'));
        const std::optional<std::string> decoded = url::percentDecode(path);
        return decoded && fs::is_regular_file(dir / "site" / *decoded) ? dir.read("site/" + *decoded) : "(no file " + address + ")";
    };
    // Every value of `attribute` on `page` that follows `after`, in order.
    auto values = [&](const std::string& page, const std::string& after) {
        std::vector<std::string> found;
        const std::string text = dir.read("site/" + page);
        for (std::size_t at = text.find(after); at != std::string::npos; at = text.find(after, at + 1)) {
            const std::size_t start = at + after.size();
            found.push_back(text.substr(start, text.find('"', start) - start));
        }
        return found;
    };
    // Each picture is the one its note names.
    const std::vector<std::pair<std::string, std::vector<std::string>>> pictures = {
        {"slash.html", {"slashed"}},
        {"under.html", {"underscored", "numbered by hand"}},
        {"icons.html", {"vault svg", "vault 32", "vault touch"}},
    };
    for (const auto& [page, expected] : pictures) {
        SCOPED_TRACE(page);
        std::vector<std::string> shown;
        for (const std::string& source : values(page, "<img src=\"")) shown.push_back(fileAt(source));
        EXPECT_EQ(shown, expected);
    }
    // The site's own icons are the bundle's.
    for (const std::string name : {"favicon.svg", "favicon-32.png", "apple-touch-icon.png"}) {
        EXPECT_EQ(dir.read("site/assets/" + name), resources.asset(name).value_or("(none)")) << name;
    }

    // Each tag chip leads to the page of its own tag, which lists its note.
    const std::vector<std::tuple<std::string, std::string, std::string>> chips = {
        {"slash.html", "a/b", "slash"}, {"under.html", "a_b", "under"}, {"code.html", "prose", "code"}};
    for (const auto& [page, tag, title] : chips) {
        SCOPED_TRACE(tag);
        const std::vector<std::string> links = values(page, "data-tag=\"" + tag + "\" href=\"");
        ASSERT_EQ(links.size(), 1u);
        const std::string tagPage = fileAt(links[0]);
        EXPECT_NE(tagPage.find("<h1 class=\"welmora-title\">#" + tag + "</h1>"), std::string::npos) << links[0];
        EXPECT_NE(tagPage.find(">" + title + "</a>"), std::string::npos) << links[0];
    }
    EXPECT_NE(dir.read("site/tag-a_b.html"), dir.read("site/tag-a_b-2.html"));
    // Tags come from prose alone: the code, the indented block and the reference definition give
    // no page; the tag index lists each tag's own page.
    std::set<std::string> tagPages;
    for (const auto& entry : fs::directory_iterator(dir / "site")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("tag-")) tagPages.insert(name);
    }
    EXPECT_EQ(tagPages, (std::set<std::string>{"tag-a_b.html", "tag-a_b-2.html", "tag-prose.html"}));
    std::set<std::string> listed;
    for (const std::string& link : values("tags.html", "<li><a href=\"")) listed.insert(link);
    EXPECT_EQ(listed, (std::set<std::string>{"./tag-a_b.html", "./tag-a_b-2.html", "./tag-prose.html"}));

    // The note "a:b.md" is a page of the site, not a site elsewhere.
    const std::string linker = dir.read("site/linker.html");
    EXPECT_NE(linker.find("<a href=\"./a%3Ab.html\">to colon</a>"), std::string::npos) << linker;
    EXPECT_NE(linker.find("<a href=\"https://example.org/\" class=\"external\" rel=\"noopener\">out</a>"), std::string::npos);
}

// A chip whose tag holds what reads as an entity ("&lt;") leads to that tag's page.
TEST(SiteBuildNames, TagsHoldingEntityTextLeadToTheirPage) {
    TempDir dir;
    dir.write("vault/n.md", "---\npublished: true\ntags: [\"x&lt;y\", \"a&amp;b\"]\n---\nText #p&amp;lt;q\n");
    SiteBuildOptions options;
    options.environment = fixedEnvironment({});
    SiteBuilder::build(Vault(dir / "vault"), dir / "site", options, ResourceBundle(Resources::bundleFolder()));
    const std::string page = dir.read("site/n.html");
    std::size_t chips = 0;
    for (std::size_t at = page.find("data-tag=\""); at != std::string::npos; at = page.find("data-tag=\"", at + 1)) {
        const std::size_t hrefAt = page.find("href=\"", at) + 6;
        const std::string href = page.substr(hrefAt, page.find('"', hrefAt) - hrefAt);
        ASSERT_TRUE(href.starts_with("./")) << href;
        const std::optional<std::string> file = url::percentDecode(SiteBuilder::htmlUnescape(href.substr(2)));
        ASSERT_TRUE(file) << href;
        EXPECT_TRUE(fs::is_regular_file(dir / "site" / *file)) << href;
        ++chips;
    }
    EXPECT_EQ(chips, 3u);
}

// Wikilinks reach notes whose names hold what Markdown reads as markup, as Markdown links do.
TEST(SiteBuildNames, WikilinksReachNotesNamedWithMarkup) {
    TempDir dir;
    const std::string front = "---\npublished: true\n---\n";
    dir.write("vault/lt<gt>.md", front + "Angled.\n");
    dir.write("vault/amp&amp;x.md", front + "Referenced.\n");
    dir.write("vault/hub.md", front + "[[lt<gt>|by wikilink]] [[amp&amp;x|by reference]]\n");
    SiteBuildOptions options;
    options.environment = fixedEnvironment({});
    SiteBuilder::build(Vault(dir / "vault"), dir / "site", options, ResourceBundle(Resources::bundleFolder()));
    const std::string hub = dir.read("site/hub.html");
    EXPECT_NE(hub.find("<a class=\"wikilink\" href=\"./lt%3Cgt%3E.html\">by wikilink</a>"), std::string::npos) << hub;
    EXPECT_NE(hub.find("<a class=\"wikilink\" href=\"./amp&amp;amp;x.html\">by reference</a>"), std::string::npos) << hub;
    EXPECT_TRUE(fs::is_regular_file(dir / "site/lt<gt>.html"));
    EXPECT_TRUE(fs::is_regular_file(dir / "site/amp&amp;x.html"));
}

// The file a site address names: its character references undone, "./" dropped, percent-decoded.
std::optional<std::string> fileOfAddress(std::string_view address) {
    std::string plain = SiteBuilder::htmlUnescape(address);
    if (plain.starts_with("./")) plain.erase(0, 2);
    return url::percentDecode(plain);
}

// Every value of `attribute` in a page, as written.
std::vector<std::string> attributeValues(const std::string& page, const std::string& attribute) {
    std::vector<std::string> values;
    const std::string open = " " + attribute + "=\"";
    for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
        const std::size_t start = at + open.size();
        values.push_back(page.substr(start, page.find('"', start) - start));
    }
    return values;
}

// Notes and pictures whose names hold a character the HTML writer escapes, reached by a Markdown
// link, a Markdown image and an embed: each link leads to the note's page, each picture is copied
// and counted.
TEST(SiteBuildNames, NamesWithEscapedCharactersReachTheirFiles) {
    for (const std::string c : {"&", "'", "\"", "<", ">"}) {
        SCOPED_TRACE("character " + c);
        TempDir dir;
        const std::string front = "---\npublished: true\n---\n";
        dir.write("vault/Q" + c + "A.md", front + "The note.\n");
        dir.write("vault/media/pic" + c + ".png", "png bytes");
        dir.write("vault/hub.md", front + "[by link](Q" + c + "A.md) ![by image](media/pic" + c + ".png)\n\n![[pic" + c +
                                      ".png]]\n\n![[Q" + c + "A]]\n");
        SiteBuildOptions options;
        options.environment = fixedEnvironment({});
        const SiteBuildResult result =
            SiteBuilder::build(Vault(dir / "vault"), dir / "site", options, ResourceBundle(Resources::bundleFolder()));
        EXPECT_EQ(result.imageCount, 1u);
        const std::string hub = dir.read("site/hub.html");

        // The link: to the note's page, not to the Markdown file.
        const std::size_t link = hub.find(">by link</a>");
        ASSERT_NE(link, std::string::npos) << hub;
        const std::size_t hrefAt = hub.rfind("href=\"", link) + 6;
        const std::string href = hub.substr(hrefAt, hub.find('"', hrefAt) - hrefAt);
        const std::optional<std::string> page = fileOfAddress(href);
        ASSERT_TRUE(page) << href;
        EXPECT_EQ(*page, "Q" + c + "A.html") << href;
        EXPECT_TRUE(fs::is_regular_file(dir / "site" / *page)) << href;

        // The image and the embed: both show the copied picture.
        std::size_t pictures = 0;
        for (const std::string& src : attributeValues(hub, "src")) {
            if (src.find("pic") == std::string::npos) continue;
            ++pictures;
            EXPECT_TRUE(src.starts_with("assets/")) << src;
            const std::optional<std::string> file = fileOfAddress(src);
            ASSERT_TRUE(file) << src;
            EXPECT_EQ(*file, "assets/media_pic" + c + ".png");
            EXPECT_EQ(dir.read("site/" + *file), "png bytes");
        }
        EXPECT_EQ(pictures, 2u) << hub;
        // The embedded note is inlined.
        EXPECT_NE(hub.find("<div class=\"welmora-embed\">\n<p>The note.</p>"), std::string::npos) << hub;
    }
}

}  // namespace
}  // namespace welmora
