// "welmora publish": the options, the report of a build, and a refused output folder.
#include "cli/publish_command.hpp"

#include "kit/publish/site_rewrite.hpp"
#include "kit/support/process.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"
#include "support/temp_dir.hpp"
#include "support/undeletable.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using welmora::testing::BackgroundWelmora;
using welmora::testing::runWelmora;
using welmora::testing::TempDir;
using welmora::testing::Undeletable;

namespace welmora::WelmoraCLI {
namespace {

TEST(PublishOptions, ReadsEveryOption) {
    PublishOptions options = parsePublishOptions({"/v", "--out", "/o", "--base-url", "https://x.org", "--contact", "a@b.c", "--all"});
    EXPECT_EQ(options.vault, fs::path("/v"));
    EXPECT_EQ(options.output, fs::path("/o"));
    EXPECT_EQ(options.baseURL, "https://x.org");
    EXPECT_EQ(options.contact, "a@b.c");
    EXPECT_TRUE(options.all);
    PublishOptions defaults = parsePublishOptions({"/v"});
    EXPECT_EQ(defaults.output, fs::path("/v/_site"));
    EXPECT_FALSE(defaults.baseURL.has_value());
    EXPECT_FALSE(defaults.all);
    EXPECT_THROW(parsePublishOptions({"/v", "--force"}), UsageError);
}

TEST(PublishCommand, BuildsTheSiteOrSaysWhyNot) {
    TempDir dir;
    fs::copy(fs::path(WELMORA_FIXTURES_DIR) / "site", dir / "vault", fs::copy_options::recursive);
    process::Result built = runWelmora({"publish", (dir / "vault").string()}, dir / "home");
    EXPECT_EQ(built.exitCode, 0) << built.errorOutput;
    EXPECT_EQ(built.output, "Published 4 notes (1 images) to " + (dir / "vault/_site").string() + "\n");
    EXPECT_TRUE(fs::exists(dir / "vault/_site/notes_Plan.html"));

    dir.write("other/keep.txt", "mine");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{"publish", (dir / "vault").string(), "--out", (dir / "vault").string()}, "publish failed: cannot publish to "},
        {{"publish", (dir / "vault").string(), "--out", (dir / "other").string()}, "publish failed: cannot publish to "},
        {{"publish", (dir / "missing").string()}, "publish failed: no folder at "},
    };
    for (const Row& row : rows) {
        process::Result refused = runWelmora(row.args, dir / "home");
        EXPECT_EQ(refused.exitCode, 1) << row.args.back();
        EXPECT_TRUE(refused.errorOutput.starts_with(row.message)) << refused.errorOutput;
    }
    EXPECT_EQ(dir.read("other/keep.txt"), "mine");
    EXPECT_TRUE(fs::exists(dir / "vault/index.md"));
}

TEST(PublishCommand, TheSiteIsNamedAfterTheFolderHoweverItIsSpelled) {
    TempDir dir;
    fs::copy(fs::path(WELMORA_FIXTURES_DIR) / "site", dir / "vault", fs::copy_options::recursive);
    struct Row {
        std::vector<std::string> args;
        fs::path workingDirectory;
    };
    const std::vector<Row> rows = {
        {{"publish", "vault/", "--out", (dir / "out").string()}, dir.path()},
        {{"publish", ".", "--out", (dir / "out").string()}, dir / "vault"},
        {{"publish", "./vault/../vault//", "--out", (dir / "out").string()}, dir.path()},
    };
    for (const Row& row : rows) {
        process::Result built = runWelmora(row.args, dir / "home", {}, row.workingDirectory);
        ASSERT_EQ(built.exitCode, 0) << built.errorOutput;
        const std::string listing = dir.read("out/all.html");
        EXPECT_NE(listing.find("<title>vault</title>"), std::string::npos) << row.args[1];
        EXPECT_NE(listing.find("<a class=\"site-header-title\" href=\"./index.html\">vault</a>"), std::string::npos) << row.args[1];
        EXPECT_NE(dir.read("out/notes_Plan.html").find("<title>Plan \u2014 vault</title>"), std::string::npos) << row.args[1];
    }
}

// A vault whose notes are named like addresses with a scheme, like the pages the site writes
// itself, or like each other, and whose links spell names the CommonMark way: the published
// site has no broken link and no address that a browser would run or send elsewhere.
TEST(PublishCommand, NamesOfEveryKindGiveAWholeAndSafeSite) {
    TempDir dir;
    const std::vector<std::string> names = {"javascript:alert(1);x", "a:b", "graph", "tags", "404", "all", "tag-x", "a/b", "a_b", "My Note"};
    std::string home = "---\npublished: true\ntags: [x]\n---\n# Home\n\n";
    for (const std::string& name : names) {
        dir.write("vault/" + name + ".md", "---\npublished: true\n---\nThe text of " + name + ".\n\n## Part\n\n[home](" +
                                               std::string(name.find('/') != std::string::npos ? "../" : "") + "index.md)\n");
        home += "- [[" + name + "]] and [[" + name + "#Part]]\n";
    }
    home += "\n[mine](My%20Note.md#part), [b](a/b.md), [q](a_b.md) and ![a picture](media/my%20pic.png) ![](media/my%20pic.png)\n";
    dir.write("vault/index.md", home);
    fs::create_directories(dir / "vault/media");
    fs::copy_file(fs::path(WELMORA_FIXTURES_DIR) / "site/images/diagram.png", dir / "vault/media/my pic.png");
    process::Result built = runWelmora({"publish", (dir / "vault").string(), "--out", (dir / "site").string(), "--base-url",
                                        "https://example.org/notes/"},
                                       dir / "home");
    ASSERT_EQ(built.exitCode, 0) << built.errorOutput;
    EXPECT_TRUE(built.output.starts_with("Published 11 notes (1 images)")) << built.output;

    // Every address a page writes is a path of the site, or a web or mail address.
    const std::regex attribute(R"re((?:href|src)="([^"]*)")re");
    std::size_t pages = 0;
    for (const auto& entry : fs::directory_iterator(dir / "site")) {
        if (entry.path().extension() != ".html") continue;
        ++pages;
        const std::string text = dir.read("site/" + entry.path().filename().string());
        for (std::sregex_iterator it(text.begin(), text.end(), attribute), end; it != end; ++it) {
            const std::string address = SiteBuilder::htmlUnescape((*it)[1].str());
            const std::string scheme = text::asciiLower(url::scheme(address));
            EXPECT_TRUE(scheme.empty() || scheme == "http" || scheme == "https" || scheme == "mailto")
                << entry.path().filename() << ": " << address;
        }
    }
    EXPECT_EQ(pages, 11u + 5u);  // the notes, the listing, 404, graph, tags and the one tag page
    for (const auto& record : nlohmann::json::parse(dir.read("site/search.json"))) {
        EXPECT_TRUE(url::scheme(record["url"].get<std::string>()).empty()) << record.dump();
    }
    const nlohmann::json graph = nlohmann::json::parse(dir.read("site/graph.json"));
    for (const auto& node : graph["nodes"]) {
        EXPECT_TRUE(url::scheme(node["id"].get<std::string>()).empty()) << node.dump();
    }
    const std::string sitemap = dir.read("site/sitemap.xml");
    EXPECT_NE(sitemap.find("<loc>https://example.org/notes/javascript%3Aalert(1);x.html</loc>"), std::string::npos) << sitemap;
    EXPECT_NE(sitemap.find("<loc>https://example.org/notes/My%20Note.html</loc>"), std::string::npos) << sitemap;

    std::optional<fs::path> linkchecker = process::findInPath("linkchecker");
    if (!linkchecker) {
        if (std::getenv("CI")) FAIL() << "linkchecker is not installed";
        GTEST_SKIP() << "linkchecker is not installed";
    }
    // Run as root, the checker reads files as an unprivileged user: the site must be readable.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        fs::permissions(entry.path(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
        if (entry.is_directory()) fs::permissions(entry.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    }
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    process::Options run;
    run.timeout = std::chrono::minutes(3);
    run.environment = {"HOME=" + dir.path().string()};
    std::vector<std::string> arguments = {"--no-status", "--no-warnings", "--ignore-url=^mailto:"};
    for (const char* start : {"index.html", "all.html", "tags.html", "404.html", "tag-x.html"}) {
        arguments.push_back((dir / "site" / start).string());
    }
    process::Result checked = process::run(*linkchecker, arguments, run);
    EXPECT_TRUE(checked.succeeded()) << checked.output << checked.errorOutput;
    EXPECT_NE(checked.output.find(" 0 errors found"), std::string::npos) << checked.output;
}


// Every file below a folder with its bytes.
std::map<std::string, std::string> filesOf(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        found[fs::relative(entry.path(), folder).generic_string()] = bytes.str();
    }
    return found;
}

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string git(const std::vector<std::string>& arguments) {
    const process::Result result = process::run("/usr/bin/git", arguments);
    if (!result.succeeded()) throw std::runtime_error("git failed: " + result.errorOutput);
    return result.output;
}

// Publishing into a folder that is a git working copy with a custom domain: a second publish
// replaces the pages but keeps the repository with its history and the CNAME file, so the
// folder can be committed and pushed by hand.
TEST(PublishCommand, AnOutputFolderThatIsAGitWorkingCopyKeepsItsHistoryAndDomain) {
    TempDir dir;
    fs::copy(fs::path(WELMORA_FIXTURES_DIR) / "site", dir / "vault", fs::copy_options::recursive);
    const fs::path site = dir / "site";
    const std::vector<std::string> publish = {"publish", (dir / "vault").string(), "--all", "--out", site.string()};
    process::Result first = runWelmora(publish, dir / "home");
    ASSERT_EQ(first.exitCode, 0) << first.errorOutput;
    git({"-C", site.string(), "init", "-q", "-b", "main"});
    dir.write("site/CNAME", "notes.example.org\n");
    git({"-C", site.string(), "add", "-A"});
    git({"-C", site.string(), "-c", "user.email=t@localhost", "-c", "user.name=T", "commit", "-q", "-m", "by hand"});
    const std::string head = git({"-C", site.string(), "rev-parse", "HEAD"});

    dir.write("vault/notes/Plan.md", "---\npublished: true\n---\n# Plan\n\nA changed plan.\n");
    const process::Result second = runWelmora(publish, dir / "home");
    ASSERT_EQ(second.exitCode, 0) << second.errorOutput;
    EXPECT_EQ(second.output, "Published 5 notes (1 images) to " + site.string() + "\n");
    EXPECT_EQ(git({"-C", site.string(), "rev-parse", "HEAD"}), head);
    EXPECT_EQ(git({"-C", site.string(), "log", "--format=%s"}), "by hand\n");
    EXPECT_EQ(dir.read("site/CNAME"), "notes.example.org\n");
    // The working copy sees the new site as a change of its pages, nothing else.
    const std::string changed = git({"-C", site.string(), "status", "--porcelain"});
    EXPECT_NE(changed.find(" M notes_Plan.html\n"), std::string::npos) << changed;
    EXPECT_EQ(changed.find("CNAME"), std::string::npos) << changed;
    for (const std::string& name : entriesOf(dir.path())) EXPECT_FALSE(name.starts_with(".")) << name;  // no staging folder left
}

// A note that names files the vault does not hold (its repository's configuration, a hidden
// folder of keys, a key without an extension, a picture in a hidden folder, a file outside):
// the site copies none of them, each reference stays as written, and the command says which
// and why, while the picture beside them is published.
TEST(PublishCommand, OnlyPicturesAndMediaOfTheVaultArePublished) {
    TempDir dir;
    dir.write("vault/.git/config", "[remote \"origin\"]\n\turl = https://x-access-token:ghp_secret@example.com/r.git\n");
    dir.write("vault/.secret/key", "key");
    dir.write("vault/.secret/photo.png", "hidden photo");
    dir.write("vault/keys/id_rsa", "PRIVATE KEY");
    dir.write("vault/.hidden.png", "hidden file");
    dir.write("outside.png", "outside");
    fs::copy_file(fs::path(WELMORA_FIXTURES_DIR) / "site/images/diagram.png", dir / "vault/picture.png");
    dir.write("vault/note.md", "---\npublished: true\n---\n# Note\n\n![x](.git/config) ![k](.secret/key) ![p](.secret/photo.png) "
                               "![r](keys/id_rsa) ![h](.hidden.png) ![o](../outside.png) ![ok](picture.png)\n");
    const process::Result built = runWelmora({"publish", (dir / "vault").string(), "--out", (dir / "site").string()}, dir / "home");
    ASSERT_EQ(built.exitCode, 0) << built.errorOutput;
    EXPECT_EQ(built.output, "Published 1 notes (1 images) to " + (dir / "site").string() + "\n");
    EXPECT_EQ(built.errorOutput,
              "publish: note.md: left out \".git/config\": hidden files and folders are not part of the vault\n"
              "publish: note.md: left out \".secret/key\": hidden files and folders are not part of the vault\n"
              "publish: note.md: left out \".secret/photo.png\": hidden files and folders are not part of the vault\n"
              "publish: note.md: left out \"keys/id_rsa\": it is not a picture, video or sound file\n"
              "publish: note.md: left out \".hidden.png\": hidden files and folders are not part of the vault\n"
              "publish: note.md: left out \"../outside.png\": it lies outside the vault\n");
    std::vector<std::string> assets;
    for (const auto& [name, bytes] : filesOf(dir / "site/assets")) {
        if (!name.ends_with(".js") && !name.ends_with(".css") && !name.starts_with("favicon") && !name.starts_with("apple-touch")) {
            assets.push_back(name);
        }
        EXPECT_EQ(bytes.find("ghp_secret"), std::string::npos) << name;
    }
    EXPECT_EQ(assets, std::vector<std::string>{"picture.png"});
    const std::string page = dir.read("site/note.html");
    for (const char* kept : {".git/config", ".secret/key", ".secret/photo.png", "keys/id_rsa", ".hidden.png", "../outside.png"}) {
        EXPECT_NE(page.find("src=\"" + std::string(kept) + "\""), std::string::npos) << kept;
    }
    EXPECT_NE(page.find("src=\"assets/picture.png\""), std::string::npos);
}

// A vault of many small published notes that link to each other and carry tags: big enough
// that a build is still under way a moment after it has read the notes.
void writeManyNotes(const TempDir& dir, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        dir.write("vault/notes/n" + std::to_string(i) + ".md",
                  "---\npublished: true\ntags: [t" + std::to_string(i % 50) + "]\n---\n# Note " + std::to_string(i) +
                      "\n\nSee [[n" + std::to_string((i + 1) % count) + "]] and `code`.\n\n## More\n\nText #inline.\n");
    }
}

// A build stopped by Ctrl-C or a termination request, or ended by a write that fails part way
// (here the file size limit, as a full disk would), fails and leaves the site of the previous
// build byte for byte, with nothing of its own beside it.
TEST(PublishCommand, AFailedOrInterruptedBuildLeavesThePreviousSite) {
    TempDir dir;
    // Enough notes that the optimized program is still writing pages well after it has read them.
    writeManyNotes(dir, 3000);
    const fs::path site = dir / "out/site";
    process::Result first = runWelmora({"publish", (dir / "vault").string(), "--out", site.string()}, dir / "home");
    ASSERT_EQ(first.exitCode, 0) << first.errorOutput;
    const std::map<std::string, std::string> previous = filesOf(site);
    ASSERT_EQ(previous.count("notes_n2999.html"), 1u);
    // The next build has one note more and one less, so a mixed folder would show.
    fs::remove(dir / "vault/notes/n0.md");
    dir.write("vault/notes/extra.md", "---\npublished: true\n---\nExtra\n");

    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal);
        BackgroundWelmora build({"publish", (dir / "vault").string(), "--out", site.string()}, dir / "home", {"WELMORA_PROFILE="});
        ASSERT_TRUE(build.waitForError("PROFILE read+parse docs")) << build.errorOutput();
        build.signal(signal);
        EXPECT_EQ(build.wait(), 1) << build.errorOutput();
        EXPECT_NE(build.errorOutput().find("publish failed: interrupted\n"), std::string::npos) << build.errorOutput();
        EXPECT_TRUE(filesOf(site) == previous);
        EXPECT_EQ(entriesOf(dir / "out"), std::vector<std::string>{"site"});
    }

    // The largest bundle asset is written last but one; at 512 KiB the limit stops it.
    process::Options limited;
    limited.environment = {"HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "home/config").string()};
    const process::Result failed =
        process::run("/bin/bash",
                     {"-c", "trap '' XFSZ; ulimit -f 512; exec \"$0\" \"$@\"", welmora::testing::welmoraProgram(), "publish", (dir / "vault").string(),
                      "--out", site.string()},
                     limited);
    EXPECT_EQ(failed.exitCode, 1) << failed.output << failed.errorOutput;
    EXPECT_TRUE(failed.errorOutput.starts_with("publish failed: cannot write ")) << failed.errorOutput;
    EXPECT_TRUE(filesOf(site) == previous);
    EXPECT_EQ(entriesOf(dir / "out"), std::vector<std::string>{"site"});

    // Left alone, the build replaces the site whole. Its phase times are the five documented
    // lines, putting the site in place counted in the last.
    process::Result next = runWelmora({"publish", (dir / "vault").string(), "--out", site.string()}, dir / "home", {"WELMORA_PROFILE="});
    ASSERT_EQ(next.exitCode, 0) << next.errorOutput;
    std::vector<std::string> phases;
    std::istringstream lines(next.errorOutput);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("PROFILE ")) phases.push_back(line.substr(8, line.rfind(" = ") - 8));
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"read+parse docs", "linkIndex + fileIndex", "render (pass 1)",
                                                "pass 2 (embeds/images/links/write)", "finalize (index/search/graph/tags/assets)"}))
        << next.errorOutput;
    EXPECT_FALSE(fs::exists(site / "notes_n0.html"));
    EXPECT_TRUE(fs::exists(site / "notes_extra.html"));
    EXPECT_EQ(entriesOf(dir / "out"), std::vector<std::string>{"site"});
}

// An output folder that is a mount point of its own cannot be renamed away: the new site's
// entries take the place of the old ones inside it, and nothing else is left there but its
// version-control folder and CNAME, which stay as they were.
TEST(PublishCommand, AnOutputFolderThatIsAMountPointIsRefilled) {
    TempDir dir;
    fs::copy(fs::path(WELMORA_FIXTURES_DIR) / "site", dir / "vault", fs::copy_options::recursive);
    fs::create_directories(dir / "mounted");
    const std::string script =
        "set -e; mount -t tmpfs none \"$1\"; \"$0\" publish \"$2\" --out \"$1\" >/dev/null; echo stale > \"$1/stale.html\"; "
        "mkdir \"$1/.git\"; echo history > \"$1/.git/HEAD\"; echo notes.example.org > \"$1/CNAME\"; "
        "\"$0\" publish \"$2\" --out \"$1\"; ls -A \"$1\"; cat \"$1/notes_Plan.html\" | grep -c '<title>Plan'; "
        "cat \"$1/.git/HEAD\" \"$1/CNAME\"";
    process::Options run;
    run.environment = {"HOME=" + (dir / "home").string()};
    const process::Result result = process::run("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/bash", "-c", script,
                                                                      welmora::testing::welmoraProgram(), (dir / "mounted").string(), (dir / "vault").string()},
                                                run);
    if (result.exitCode != 0 && result.errorOutput.find("mount") != std::string::npos && result.output.empty()) {
        GTEST_SKIP() << "no mount namespace here: " << result.errorOutput;
    }
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errorOutput;
    EXPECT_NE(result.output.find("Published 4 notes (1 images) to " + (dir / "mounted").string()), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("stale.html"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find(".welmora-"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\nnotes_Plan.html\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\n.git\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\nCNAME\n"), std::string::npos) << result.output;
    EXPECT_TRUE(result.output.ends_with("\n1\nhistory\nnotes.example.org\n")) << result.output;
}

// A publish into a mount point killed at any rename of its swap (strace stops it with SIGKILL
// at the chosen one, on a real tmpfs): the next publish is not refused, and leaves the whole site
// of the vault, as a publish into a fresh folder makes it, with the folder's repository, its
// workflow, .nojekyll and CNAME as they were. One whose rename fails instead puts the previous
// site back whole and says why.
TEST(PublishCommand, APublishKilledWhileItReplacesAMountPointsSiteIsSettledByTheNext) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    fs::copy(fs::path(WELMORA_FIXTURES_DIR) / "site", dir / "vault", fs::copy_options::recursive);
    fs::create_directories(dir / "mounted");
    const std::string prepare =
        "mount -t tmpfs none \"$1\" || exit 97; \"$0\" publish \"$2\" --out \"$1\" >/dev/null || exit 98; "
        "mkdir -p \"$1/.git\" \"$1/.github/workflows\"; echo history > \"$1/.git/HEAD\"; echo notes.example.org > \"$1/CNAME\"; "
        "echo 'on: push' > \"$1/.github/workflows/pages.yml\"; : > \"$1/.nojekyll\"; ";
    process::Options run;
    // The leak checker of a sanitizer build cannot work in a traced process, and would fail it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    run.environment = {"HOME=" + (dir / "home").string(),
                       "ASAN_OPTIONS=" + (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0"};
    auto inMountNamespace = [&](const std::string& script, std::vector<std::string> args) {
        std::vector<std::string> all = {"-m", "--propagation", "private", "/bin/bash", "-c", prepare + script,
                                        welmora::testing::welmoraProgram(), (dir / "mounted").string(), (dir / "vault").string()};
        all.insert(all.end(), args.begin(), args.end());
        return process::run("/usr/bin/unshare", all, run);
    };

    // The renames of one publish, in order: the previous site's entries aside, the staging
    // folder's new name, the new site's entries into their places.
    const fs::path trace = dir / "renames";
    const process::Result traced = inMountNamespace(
        "strace -f -qq -o /dev/null /bin/true || exit 96; "
        "strace -f -qq -o \"$3\" -e trace=rename \"$0\" publish \"$2\" --out \"$1\" >/dev/null", {trace.string()});
    if (traced.exitCode == 97 || traced.exitCode == 96 || (traced.exitCode != 0 && traced.errorOutput.find("unshare") != std::string::npos)) {
        GTEST_SKIP() << "no mount namespace or no tracing here: " << traced.errorOutput;
    }
    ASSERT_EQ(traced.exitCode, 0) << traced.errorOutput;
    std::vector<std::string> renames;
    {
        std::istringstream lines(dir.read("renames"));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" rename(") != std::string::npos || line.starts_with("rename(")) renames.push_back(line);
        }
    }
    std::vector<std::size_t> aside, placing;
    std::size_t turn = 0;
    for (std::size_t i = 0; i < renames.size(); ++i) {
        const std::string& r = renames[i];
        if (r.find("/.welmora-staging-") != std::string::npos && r.find("/.welmora-new-") != std::string::npos) turn = i + 1;
        else if (r.find("/.welmora-old-") != std::string::npos) aside.push_back(i + 1);
        else if (r.find("/.welmora-new-") != std::string::npos) placing.push_back(i + 1);
    }
    ASSERT_GT(aside.size(), 3u) << dir.read("renames");
    ASSERT_NE(turn, 0u) << dir.read("renames");
    ASSERT_GT(placing.size(), 3u) << dir.read("renames");
    // The first, a middle one and the last of each half, and the turn between them.
    const std::vector<std::size_t> killAt = {aside.front(), aside[aside.size() / 2], aside.back(), turn,
                                             placing.front(), placing[placing.size() / 2], placing.back()};

    std::vector<std::string> points;
    for (std::size_t n : killAt) points.push_back(std::to_string(n));
    const process::Result result = inMountNamespace(
        "out=$1; vault=$2; ref=$3; failAt=$4; shift 4; for n in \"$@\"; do printf '\\nRound %s\\n' \"$n\" >> \"$vault/notes/Plan.md\"; "
        "strace -f -qq -o /dev/null -e trace=rename -e inject=rename:signal=SIGKILL:when=$n \"$0\" publish \"$vault\" "
        "--out \"$out\" >/dev/null 2>&1; echo \"killed $n $?\"; "
        "\"$0\" publish \"$vault\" --out \"$out\" >/dev/null; echo \"published again $?\"; "
        "rm -rf \"$ref\"; \"$0\" publish \"$vault\" --out \"$ref\" >/dev/null 2>&1; "
        "diff -r -x .git -x .github -x CNAME -x .nojekyll \"$ref\" \"$out\" && echo whole; "
        "cat \"$out/.git/HEAD\" \"$out/CNAME\" \"$out/.github/workflows/pages.yml\"; ls -A \"$out\" | grep -c welmora; "
        "test -e \"$out/.nojekyll\" && echo nojekyll; done; "
        // A rename that fails (rather than a kill) puts the previous site back at once.
        "strace -f -qq -o /dev/null -e trace=rename -e inject=rename:error=EIO:when=$failAt \"$0\" publish \"$vault\" "
        "--out \"$out\" >/dev/null 2>\"$ref.err\"; echo \"failed $?\"; grep -c 'Input/output error' \"$ref.err\"; "
        "diff -r -x .git -x .github -x CNAME -x .nojekyll \"$ref\" \"$out\" && echo whole; ls -A \"$out\" | grep -c welmora; :",
        [&] {
            std::vector<std::string> args = {(dir / "reference").string(), std::to_string(placing[placing.size() / 2])};
            args.insert(args.end(), points.begin(), points.end());
            return args;
        }());
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errorOutput;
    std::string expected;
    for (const std::string& n : points) {
        expected += "killed " + n + " 137\npublished again 0\nwhole\nhistory\nnotes.example.org\non: push\n0\nnojekyll\n";
    }
    expected += "failed 1\n1\nwhole\n0\n";
    EXPECT_EQ(result.output, expected) << result.errorOutput;
}

// A previous site that cannot be removed whole: the new site is in place and the command says
// so, but warns with the folder where what is left of the old one stays; the next build
// removes that folder once it can.
TEST(PublishCommand, APreviousSiteThatCannotBeRemovedIsNamedAndGoesLater) {
    TempDir dir;
    writeManyNotes(dir, 20);
    const fs::path site = dir / "out/site";
    const std::vector<std::string> publish = {"publish", (dir / "vault").string(), "--out", site.string()};
    ASSERT_EQ(runWelmora(publish, dir / "home").exitCode, 0);
    dir.write("vault/notes/extra.md", "---\npublished: true\n---\nExtra\n");
    Undeletable page(site / "notes_n1.html");
    if (!page.held()) GTEST_SKIP() << "no file can be made impossible to remove here: " << page.whyNot();

    const process::Result second = runWelmora(publish, dir / "home");
    EXPECT_EQ(second.exitCode, 0) << second.errorOutput;
    EXPECT_EQ(second.output, "Published 21 notes (0 images) to " + site.string() + "\n");
    // The new site is in place; the old one stays beside it, hidden, and the warning names it.
    EXPECT_TRUE(fs::exists(site / "notes_extra.html"));
    const std::vector<std::string> entries = entriesOf(dir / "out");
    ASSERT_EQ(entries.size(), 2u) << second.errorOutput;
    EXPECT_TRUE(entries[0].starts_with(".site.welmora-")) << entries[0];
    const fs::path leftover = dir / "out" / entries[0];
    EXPECT_EQ(second.errorOutput, "publish: warning: the previous site could not be removed (" +
                                      std::string(page.immutable() ? "Operation not permitted" : "Permission denied") +
                                      "); what is left of it is in " + leftover.string() + "\n");
    EXPECT_TRUE(fs::exists(leftover / "notes_n1.html"));
    // Everything that could go went: an immutable page stays alone.
    if (page.immutable()) {
        EXPECT_EQ(filesOf(leftover).size(), 1u);
    }

    // While the page still cannot go, the next build leaves it as it is and says so again.
    const process::Result third = runWelmora(publish, dir / "home");
    EXPECT_EQ(third.exitCode, 0) << third.errorOutput;
    EXPECT_TRUE(fs::exists(leftover / "notes_n1.html"));
    EXPECT_EQ(entriesOf(dir / "out"), entries);
    EXPECT_EQ(third.errorOutput, second.errorOutput);

    page.release();
    const process::Result fourth = runWelmora(publish, dir / "home");
    EXPECT_EQ(fourth.exitCode, 0) << fourth.errorOutput;
    EXPECT_EQ(fourth.errorOutput, "");
    EXPECT_EQ(entriesOf(dir / "out"), std::vector<std::string>{"site"});
}

// On a small disk, a previous site that could not be removed whole holds no more than what
// cannot go: the next builds still fit.
TEST(PublishCommand, APreviousSiteThatCannotBeRemovedLeavesRoomOnASmallDisk) {
    TempDir dir;
    writeManyNotes(dir, 20);
    fs::create_directories(dir / "disk");
    // A site is some 5 MB (the bundle's scripts); the disk holds two and a half.
    const std::string script =
        "mount -t tmpfs -o size=12m none \"$1\" || exit 90; \"$0\" publish \"$2\" --out \"$1/site\" >/dev/null || exit 91; "
        "chattr +i \"$1/site/notes_n1.html\" || exit 92; "
        "for round in 2 3 4; do \"$0\" publish \"$2\" --out \"$1/site\" 2>/dev/null; echo \"round $round: $?\"; done; "
        "chattr -i \"$1\"/.site.welmora-*/notes_n1.html; exit 0";
    process::Options run;
    run.environment = {"HOME=" + (dir / "home").string()};
    const process::Result result = process::run("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/bash", "-c", script,
                                                                      welmora::testing::welmoraProgram(), (dir / "disk").string(),
                                                                      (dir / "vault").string()},
                                                run);
    if (result.exitCode == 90 || (result.exitCode != 0 && result.output.empty() && result.errorOutput.find("unshare") != std::string::npos)) {
        GTEST_SKIP() << "no mount here: " << result.errorOutput;
    }
    if (result.exitCode == 92) GTEST_SKIP() << "no immutable files here: " << result.errorOutput;
    ASSERT_EQ(result.exitCode, 0) << result.output << result.errorOutput;
    const std::string rounds = std::regex_replace(result.output, std::regex("Published[^\n]*\n"), "");
    EXPECT_EQ(rounds, "round 2: 0\nround 3: 0\nround 4: 0\n") << result.output << result.errorOutput;
}

// The peak resident size, in bytes, of `welmora publish VAULT --out OUT`, read from the running
// process until it ends (the peak of a build comes well before its last step, which makes the
// site durable).
std::size_t publishPeak(const fs::path& vault, const fs::path& out, const fs::path& home) {
    BackgroundWelmora build({"publish", vault.string(), "--out", out.string()}, home);
    std::size_t peak = 0;
    for (;;) {
        std::ifstream status("/proc/" + std::to_string(build.pid()) + "/status");
        bool running = false;
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("VmHWM:")) continue;
            running = true;
            peak = std::max<std::size_t>(peak, std::stoull(line.substr(6)) * 1024);
        }
        if (!running) break;  // ended: a zombie has no memory left to report
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return build.wait() == 0 ? peak : 0;
}

// A build holds the site's body HTML once, as rendered: a page's body with its embeds inlined is
// made when the page is written, not kept for every page beside the rendered one. Measured on the
// optimized program (under AddressSanitizer, memory says nothing of the program users get): its
// peak beyond a one-note build's stays under 2.75 times the notes' size (2.3 times; it was 3.2).
TEST(PublishCommand, ABuildHoldsEachPageBodyOnce) {
    const char* optimized = std::getenv("WELMORA_TEST_PROGRAMS");
    if (!optimized || !*optimized) GTEST_SKIP() << "measured on the optimized program only";
    TempDir dir;
    dir.write("small/a.md", "---\npublished: true\n---\nA note.\n");
    std::string body;
    for (int i = 0; i < 60; ++i) {
        for (int k = 0; k < 8; ++k) body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor. ";
        body += "\n\n";
    }
    std::size_t bytes = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = "---\npublished: true\n---\n# Note " + std::to_string(i) + "\n\n" + body;
        dir.write("vault/n" + std::to_string(i) + ".md", text);
        bytes += text.size();
    }
    const std::size_t baseline = publishPeak(dir / "small", dir / "small-out", dir / "home");
    const std::size_t peak = publishPeak(dir / "vault", dir / "out", dir / "home");
    ASSERT_GT(baseline, 0u);
    ASSERT_GT(peak, 0u);
    EXPECT_LT(static_cast<double>(peak - baseline), 2.75 * static_cast<double>(bytes))
        << "peak " << peak << ", one note " << baseline << ", notes " << bytes;
}

}  // namespace
}  // namespace welmora::WelmoraCLI
