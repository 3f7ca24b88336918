// The output folder of a site build: which folders a build may replace, that a refused one is
// left exactly as it was, and how the staging folder beside it takes its place: whole, only when
// committed, and never left behind.
#include "kit/publish/site_output.hpp"

#include "kit/support/file_descriptor.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora::SiteBuilder {
namespace {

void writeEarlierBuild(const TempDir& dir, const std::string& folder) {
    for (const char* file : {"404.html", "search.json", "graph.json", "graph.html", "index.html", "old_note.html"}) {
        dir.write(folder + "/" + file, std::string("old ") + file);
    }
    dir.write(folder + "/assets/reader.css", "old css");
}

// Every entry below `folder` (folders end with "/") with the bytes of each file.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        if (entry.is_directory()) {
            found[name + "/"] = "";
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            found[name] = bytes.str();
        }
    }
    return found;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SiteOutput, RefusesFoldersItMustNotEmpty) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    dir.write("home/keep.txt", "mine");
    dir.write("other/keep.txt", "mine");
    dir.write("vault/_notasite/keep.txt", "mine");
    dir.write("file.txt", "a file");
    fs::create_symlink(dir / "vault", dir / "vault-link");
    const fs::path vault = dir / "vault";
    struct Row {
        fs::path output;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"/", "root of the file system"},
        {dir / "home", "home folder"},
        {dir / "home/../home/", "home folder"},
        {vault, "vault folder"},
        {dir / "vault-link", "vault folder"},
        {dir.path(), "vault folder"},  // holds the vault
        {vault / "..", "vault folder"},
        {dir / "other", "not an earlier site build"},
        {vault / "_notasite", "not an earlier site build"},
        {dir / "file.txt", "not a folder"},
    };
    const std::vector<std::string> before = namesIn(dir.path());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output.string());
        try {
            SiteStaging staging(row.output, vault, dir / "home");
            ADD_FAILURE() << "accepted";
        } catch (const SiteOutputError& error) {
            EXPECT_NE(std::string(error.what()).find(row.reason), std::string::npos) << error.what();
        }
        EXPECT_THROW(checkOutputFolder(row.output, vault, dir / "home"), SiteOutputError);
    }
    EXPECT_EQ(dir.read("home/keep.txt"), "mine");
    EXPECT_EQ(dir.read("other/keep.txt"), "mine");
    EXPECT_EQ(dir.read("vault/a.md"), "a");
    EXPECT_EQ(dir.read("file.txt"), "a file");
    EXPECT_EQ(namesIn(dir.path()), before);  // no staging folder was made beside any of them
    EXPECT_EQ(namesIn(vault), (std::vector<std::string>{"_notasite", "a.md"}));
}

TEST(SiteOutput, ACommittedSiteReplacesEarlierBuildsWhole) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    writeEarlierBuild(dir, "vault/_site");
    writeEarlierBuild(dir, "elsewhere/site");
    fs::create_directories(dir / "empty");
    for (const fs::path& output : {dir / "vault/_site", dir / "elsewhere/site", dir / "empty", dir / "new/deeper/site"}) {
        SCOPED_TRACE(output.string());
        SiteStaging staging(output, dir / "vault", dir / "home");
        EXPECT_TRUE(fs::is_directory(staging.assets()));
        EXPECT_TRUE(fs::is_empty(staging.assets()));
        EXPECT_EQ(staging.folder().parent_path(), output.parent_path());
        EXPECT_TRUE(staging.folder().filename().string().starts_with("."));  // hidden from the vault
        staging.write("index.html", "new home");
        staging.write("assets/reader.css", "new css");
        staging.commit();
        EXPECT_EQ(contentsOf(output), (std::map<std::string, std::string>{
                                          {"assets/", ""}, {"assets/reader.css", "new css"}, {"index.html", "new home"}}));
        // Neither the staging folder nor the previous site is left beside the output.
        for (const std::string& name : namesIn(output.parent_path())) EXPECT_FALSE(name.starts_with(".")) << name;
    }
    EXPECT_EQ(dir.read("vault/a.md"), "a");
}

// A build that ends before its commit (a failed write, a stop request) leaves the previous site
// byte for byte and no staging folder.
TEST(SiteOutput, AnUncommittedSiteLeavesThePreviousOneAsItWas) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    writeEarlierBuild(dir, "out/site");
    const std::map<std::string, std::string> before = contentsOf(dir / "out/site");
    {
        SiteStaging staging(dir / "out/site", dir / "vault", dir / "home");
        staging.write("index.html", "half a new site");
        staging.write("404.html", "new");
        EXPECT_THROW(staging.write("../escape.html", "x"), IOError);
        EXPECT_THROW(staging.write("missing/folder.html", "x"), IOError);
        EXPECT_EQ(contentsOf(dir / "out/site"), before);  // nothing shows before the commit
    }
    EXPECT_EQ(contentsOf(dir / "out/site"), before);
    EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{"site"});
}

// The folders a killed build left are removed by the next build of the same output; one that a
// running build holds, and those of other outputs, stay.
TEST(SiteOutput, StagingFoldersOfKilledBuildsGo) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    writeEarlierBuild(dir, "out/site");
    dir.write("out/.site.welmora-staging-0123456789abcdef/index.html", "killed mid-build");
    dir.write("out/.site.welmora-old-0123456789abcdef/index.html", "killed mid-removal");
    dir.write("out/.other.welmora-staging-0123456789abcdef/index.html", "another output's");
    dir.write("out/.site.keep", "not ours");
    SiteStaging running(dir / "out/site", dir / "vault", dir / "home");
    const std::string runningName = running.folder().filename().string();
    {
        SiteStaging next(dir / "out/site", dir / "vault", dir / "home");
        std::vector<std::string> names = namesIn(dir / "out");
        std::vector<std::string> expected = {".other.welmora-staging-0123456789abcdef", ".site.keep", runningName,
                                             next.folder().filename().string(), "site"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
    }
}

// The files every finished build writes, into a staging folder; index.html says `home`.
std::map<std::string, std::string> writeSite(const SiteStaging& staging, const std::string& home) {
    std::map<std::string, std::string> written = {{"assets/", ""}, {"index.html", home}};
    staging.write("index.html", home);
    for (const char* file : {"404.html", "search.json", "graph.json", "graph.html"}) {
        staging.write(file, file);
        written[file] = file;
    }
    return written;
}

// What a build did not write stays in the output folder: every hidden entry at its top (a
// version-control folder or file, ".github", ".gitignore", ".nojekyll", ".well-known") and CNAME
// are carried over whole into the new site, while any other file of the previous site goes. A
// folder holding nothing but those takes a site; one holding other files besides is still
// refused.
TEST(SiteOutput, HiddenEntriesAndCNAMEStay) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    writeEarlierBuild(dir, "out/site");
    dir.write("out/site/.git/HEAD", "ref: refs/heads/main\n");
    dir.write("out/site/.git/objects/ab/cdef", "object");
    dir.write("out/site/.hg/store/data", "hg");
    dir.write("out/site/.svn/wc.db", "svn");
    dir.write("out/site/.github/workflows/pages.yml", "on: push\n");
    dir.write("out/site/.gitignore", "*.tmp\n");
    dir.write("out/site/.nojekyll", "");
    dir.write("out/site/.well-known/security.txt", "Contact: mailto:a@example.org\n");
    dir.write("out/site/CNAME", "notes.example.org\n");
    dir.write("out/site/notes/.hidden-below", "below the top: the old site's");
    dir.write("out/site/cname", "not the custom domain's file");
    dir.write("fresh/.git", "gitdir: ../elsewhere/.git\n");  // a linked working tree's .git file
    dir.write("fresh/CNAME", "fresh.example.org\n");
    dir.write("fresh/.nojekyll", "");
    dir.write("mixed/.git/HEAD", "ref: refs/heads/main\n");
    dir.write("mixed/README", "mine");

    std::map<std::string, std::string> kept;
    for (const auto& [name, content] : contentsOf(dir / "out/site")) {
        if (name.starts_with(".") || name == "CNAME") kept[name] = content;
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        SiteStaging staging(dir / "out/site", dir / "vault", dir / "home");
        std::map<std::string, std::string> expected = writeSite(staging, "new home " + std::to_string(round));
        staging.commit();
        expected.insert(kept.begin(), kept.end());
        EXPECT_EQ(contentsOf(dir / "out/site"), expected);
        EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{"site"});
        EXPECT_FALSE(staging.leftover().has_value());
    }

    // An uncommitted build leaves them where they are, with the rest.
    const std::map<std::string, std::string> before = contentsOf(dir / "out/site");
    { SiteStaging staging(dir / "out/site", dir / "vault", dir / "home"); }
    EXPECT_EQ(contentsOf(dir / "out/site"), before);

    SiteStaging fresh(dir / "fresh", dir / "vault", dir / "home");
    fresh.write("index.html", "home");
    fresh.commit();
    EXPECT_EQ(contentsOf(dir / "fresh"), (std::map<std::string, std::string>{{".git", "gitdir: ../elsewhere/.git\n"},
                                                                             {".nojekyll", ""},
                                                                             {"CNAME", "fresh.example.org\n"},
                                                                             {"assets/", ""},
                                                                             {"index.html", "home"}}));
    EXPECT_THROW(checkOutputFolder(dir / "mixed", dir / "vault", dir / "home"), SiteOutputError);

    struct Name {
        const char* name;
        bool kept;
    };
    for (const Name& n : {Name{".git", true}, Name{".nojekyll", true}, Name{".well-known", true}, Name{".x", true},
                          Name{"CNAME", true}, Name{"cname", false}, Name{"index.html", false}, Name{"assets", false},
                          Name{".welmora-staging-0123456789abcdef", false}, Name{".welmora-old-0123456789abcdef", false},
                          Name{".welmora-new-0123456789abcdef", false}, Name{".", false}, Name{"..", false}}) {
        EXPECT_EQ(isKeptEntry(n.name), n.kept) << n.name;
    }
}

// A build never writes a hidden name at the top of the site: it would stand where the folder's
// keeper keeps theirs.
TEST(SiteOutput, ABuildWritesNoHiddenNameAtTheTop) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    SiteStaging staging(dir / "out/site", dir / "vault", dir / "home");
    for (const char* name : {".nojekyll", ".git/config", ".well-known/x"}) EXPECT_THROW(staging.write(name, "x"), IOError) << name;
    staging.write("assets/.x.png", "below the top");
    staging.write("index.html", "home");
    staging.commit();
    EXPECT_EQ(contentsOf(dir / "out/site"), (std::map<std::string, std::string>{
                                                {"assets/", ""}, {"assets/.x.png", "below the top"}, {"index.html", "home"}}));
}

// A build that puts its site in place inside the output folder (a mount point, or a folder whose
// parent may not be written) replaces its entries one by one. Killed on the way, it leaves parts
// of two sites: the next build is not refused, and settles the folder to one whole site before
// anything else: the previous one when the killed build had not begun to place its own, else
// its own; the version-control folder and CNAME are never touched.
TEST(SiteOutput, ABuildKilledWhileItReplacedTheEntriesOneByOneIsSettled) {
    const std::map<std::string, std::string> oldSite = {{"404.html", "old 404"}, {"assets/", ""}, {"assets/reader.css", "old css"},
                                                        {"graph.html", "old graph"}, {"graph.json", "old graph data"},
                                                        {"index.html", "old home"}, {"old_note.html", "old note"},
                                                        {"search.json", "old search"}};
    const std::map<std::string, std::string> newSite = {{"404.html", "new 404"}, {"assets/", ""}, {"assets/reader.css", "new css"},
                                                        {"graph.html", "new graph"}, {"graph.json", "new graph data"},
                                                        {"index.html", "new home"}, {"new_note.html", "new note"},
                                                        {"search.json", "new search"}};
    const std::map<std::string, std::string> kept = {{".git/", ""}, {".git/HEAD", "the history"}, {"CNAME", "notes.example.org\n"}};
    // Writes the entries of `site` whose top-level name `where` puts below `folder` of the output.
    auto place = [](const TempDir& dir, const std::map<std::string, std::string>& site,
                    const std::function<std::string(const std::string&)>& where) {
        for (const auto& [name, content] : site) {
            const std::string top = name.substr(0, name.find('/'));
            const std::string folder = where(top);
            if (folder == "-") continue;
            if (name.ends_with("/")) {
                fs::create_directories(dir / ("out/site/" + folder + name));
            } else {
                dir.write("out/site/" + folder + name, content);
            }
        }
    };
    auto aside = [](const std::string& top) { return top < "h" ? std::string(".welmora-old-0123456789abcdef/") : std::string(); };
    auto placed = [](const std::string& top) { return top < "h" ? std::string() : std::string(".welmora-new-0123456789abcdef/"); };
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> leave;
        std::map<std::string, std::string> settled;  // the output folder once the next build began
    };
    const Case cases[] = {
        {"killed while the previous site moved aside",
         [&](const TempDir& dir) {
             place(dir, oldSite, aside);
             place(dir, newSite, [](const std::string&) { return std::string(".welmora-staging-0123456789abcdef/"); });
         },
         oldSite},
        {"killed once the previous site was aside",
         [&](const TempDir& dir) {
             place(dir, oldSite, [](const std::string&) { return std::string(".welmora-old-0123456789abcdef/"); });
             place(dir, newSite, [](const std::string&) { return std::string(".welmora-staging-0123456789abcdef/"); });
         },
         oldSite},
        {"killed while the new site took its place",
         [&](const TempDir& dir) {
             place(dir, oldSite, [](const std::string&) { return std::string(".welmora-old-0123456789abcdef/"); });
             place(dir, newSite, placed);
         },
         newSite},
        {"killed while the previous site was removed",
         [&](const TempDir& dir) {
             place(dir, newSite, [](const std::string&) { return std::string(); });
             dir.write("out/site/.welmora-old-0123456789abcdef/old_note.html", "what was left of the old site");
         },
         newSite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("vault/a.md", "a");
        dir.write("out/site/.git/HEAD", "the history");
        dir.write("out/site/CNAME", "notes.example.org\n");
        c.leave(dir);
        EXPECT_NO_THROW(checkOutputFolder(dir / "out/site", dir / "vault", dir / "home"));
        {
            SiteStaging staging(dir / "out/site", dir / "vault", dir / "home");
            std::map<std::string, std::string> expected = c.settled;
            expected.insert(kept.begin(), kept.end());
            EXPECT_EQ(contentsOf(dir / "out/site"), expected);
            EXPECT_FALSE(staging.leftover().has_value());
            std::map<std::string, std::string> next = writeSite(staging, "next home");
            staging.commit();
            next.insert(kept.begin(), kept.end());
            EXPECT_EQ(contentsOf(dir / "out/site"), next);
        }
        EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{"site"});
    }
}

// What an earlier version left when killed on the way (its previous and staging folders under
// different suffixes) cannot be told apart: the folder is not refused, and the next site
// replaces all of it but the kept entries. What a running build holds is left alone.
TEST(SiteOutput, AnUnpairedOrRunningSwapIsNotRefusedNorTouched) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    dir.write("out/site/.git/HEAD", "the history");
    dir.write("out/site/index.html", "old home");
    dir.write("out/site/.welmora-old-1111111111111111/404.html", "old 404");
    dir.write("out/site/.welmora-staging-2222222222222222/index.html", "new home");
    {
        // A build holding its staging folder, with its previous site aside.
        const fs::path running = dir / "out/site/.welmora-staging-3333333333333333";
        dir.write("out/site/.welmora-staging-3333333333333333/index.html", "running");
        dir.write("out/site/.welmora-old-3333333333333333/old.html", "aside by the running build");
        const FileDescriptor lock(::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
        SiteStaging staging(dir / "out/site", dir / "vault", dir / "home");
        EXPECT_EQ(namesIn(dir / "out/site"), (std::vector<std::string>{".git", ".welmora-old-3333333333333333",
                                                                        ".welmora-staging-3333333333333333", "index.html"}));
        EXPECT_EQ(dir.read("out/site/.welmora-old-3333333333333333/old.html"), "aside by the running build");
    }
    SiteStaging staging(dir / "out/site", dir / "vault", dir / "home");
    std::map<std::string, std::string> expected = writeSite(staging, "new");
    staging.commit();
    expected[".git/"] = "";
    expected[".git/HEAD"] = "the history";
    EXPECT_EQ(contentsOf(dir / "out/site"), expected);
}

// A build killed between carrying the kept entries into its staging folder and putting that
// folder in place leaves them there: the next build puts them back where they were and the new
// site keeps them. One that the output folder has again meanwhile is not the build's to drop:
// the folder holding it stays, and is named.
TEST(SiteOutput, KeptEntriesLeftByAKilledBuildGoBack) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    writeEarlierBuild(dir, "out/site");
    dir.write("out/.site.welmora-staging-0123456789abcdef/.git/HEAD", "the history");
    dir.write("out/.site.welmora-staging-0123456789abcdef/CNAME", "notes.example.org\n");
    dir.write("out/.site.welmora-staging-0123456789abcdef/index.html", "killed mid-commit");
    {
        SiteStaging staging(dir / "out/site", dir / "vault", dir / "home");
        EXPECT_EQ(dir.read("out/site/.git/HEAD"), "the history");
        writeSite(staging, "new");
        staging.commit();
        EXPECT_FALSE(staging.leftover().has_value());
    }
    EXPECT_EQ(dir.read("out/site/.git/HEAD"), "the history");
    EXPECT_EQ(dir.read("out/site/CNAME"), "notes.example.org\n");
    EXPECT_EQ(dir.read("out/site/index.html"), "new");
    EXPECT_EQ(namesIn(dir / "out"), std::vector<std::string>{"site"});

    const fs::path stale = dir / "out/.site.welmora-staging-fedcba9876543210";
    dir.write("out/.site.welmora-staging-fedcba9876543210/.git/HEAD", "an older history");
    SiteStaging staging(dir / "out/site", dir / "vault", dir / "home");
    ASSERT_TRUE(staging.leftover().has_value());
    EXPECT_EQ(staging.leftover()->folder, stale);
    EXPECT_NE(staging.leftover()->reason.find("could not be put back"), std::string::npos) << staging.leftover()->reason;
    EXPECT_EQ(dir.read("out/.site.welmora-staging-fedcba9876543210/.git/HEAD"), "an older history");
    EXPECT_EQ(dir.read("out/site/.git/HEAD"), "the history");
}

// An output folder reached through a symbolic link: the link stays and the folder it leads to
// holds the new site.
TEST(SiteOutput, ALinkToTheOutputFolderStays) {
    TempDir dir;
    dir.write("vault/a.md", "a");
    writeEarlierBuild(dir, "real/site");
    fs::create_symlink(dir / "real/site", dir / "site-link");
    SiteStaging staging(dir / "site-link", dir / "vault", dir / "home");
    EXPECT_EQ(staging.output(), fs::canonical(dir / "real/site"));
    staging.write("index.html", "new");
    staging.commit();
    EXPECT_TRUE(fs::is_symlink(dir / "site-link"));
    EXPECT_EQ(dir.read("site-link/index.html"), "new");
    EXPECT_FALSE(fs::exists(dir / "real/site/old_note.html"));
}

}  // namespace
}  // namespace welmora::SiteBuilder
