// Page and tag file names and their addresses.
#include "kit/publish/site_paths.hpp"

#include "kit/support/url.hpp"

#include <gtest/gtest.h>

namespace welmora::SiteBuilder {
namespace {

TEST(SitePaths, NotePagesAndTheirAddresses) {
    struct Row {
        std::string path, file, address;
    };
    const std::vector<Row> rows = {
        {"index.md", "index.html", "./index.html"},
        {"Index.MD", "index.html", "./index.html"},
        {"notes/index.md", "notes_index.html", "./notes_index.html"},
        {"notes/My Note.md", "notes_My Note.html", "./notes_My%20Note.html"},
        {"a.b/c.d.md", "a.b_c.d.html", "./a.b_c.d.html"},
        {"Café #1.md", "Café #1.html", "./Caf%C3%A9%20%231.html"},
        {"noext", "noext.html", "./noext.html"},
        // A name that begins like a scheme stays a path: "./" first, the colon encoded.
        {"javascript:alert(1);x.md", "javascript:alert(1);x.html", "./javascript%3Aalert(1);x.html"},
        {"a:b.md", "a:b.html", "./a%3Ab.html"},
        {"Q?.md", "Q?.html", "./Q%3F.html"},
        {"100%.md", "100%.html", "./100%25.html"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(pageFileName(row.path), row.file) << row.path;
        const PageNames pages({row.path}, {});
        EXPECT_EQ(pages.fileName(row.path), row.file) << row.path;
        EXPECT_EQ(pages.href(row.path), row.address) << row.path;
        EXPECT_TRUE(url::scheme(row.address).empty()) << row.address;
    }
    const PageNames pages({"notes/a.md"}, {});
    EXPECT_EQ(pages.href("notes/a.md", std::string("Big Idea!")), "./notes_a.html#big-idea");
    EXPECT_EQ(pages.href("notes/unpublished.md"), "");
    EXPECT_FALSE(pages.contains("notes/unpublished.md"));
}

TEST(SitePaths, NotesNeverShareAPageOrTakeAGeneratedOne) {
    struct Row {
        std::vector<std::string> paths;  // vault order
        std::set<std::string> tagPages;
        std::vector<std::string> files;  // the page of each path
    };
    const std::vector<Row> rows = {
        // The pages the build writes itself keep their names.
        {{"404.md", "all.md", "graph.md", "tags.md"}, {}, {"404-2.html", "all-2.html", "graph-2.html", "tags-2.html"}},
        {{"tag-demo.md", "tag-other.md"}, {"tag-demo.html"}, {"tag-demo-2.html", "tag-other.html"}},
        // index.html is the root index note's, or the listing's when there is none.
        {{"a.md", "index.md"}, {}, {"a.html", "index.html"}},
        {{"index.markdown"}, {}, {"index-2.html"}},
        {{"Index.md", "index.md"}, {}, {"index.html", "index-2.html"}},
        {{"sub/index.md"}, {}, {"sub_index.html"}},
        // "/" against "_": the first in vault order keeps the name, whatever the order.
        {{"a/b.md", "a_b.md"}, {}, {"a_b.html", "a_b-2.html"}},
        {{"a_b.md", "a/b.md"}, {}, {"a_b.html", "a_b-2.html"}},
        {{"sub/index.md", "sub_index.md"}, {}, {"sub_index.html", "sub_index-2.html"}},
        // A numbered name never takes another note's own name.
        {{"graph.md", "graph-2.md"}, {}, {"graph-3.html", "graph-2.html"}},
        {{"a/b.md", "a_b.md", "a_b-2.md", "a/b/../c.md"}, {"tag-2.html"}, {"a_b.html", "a_b-3.html", "a_b-2.html", "a_b_.._c.html"}},
    };
    for (const Row& row : rows) {
        const PageNames pages(row.paths, row.tagPages);
        std::set<std::string> seen;
        for (std::size_t i = 0; i < row.paths.size(); ++i) {
            EXPECT_EQ(pages.fileName(row.paths[i]), row.files[i]) << row.paths[i];
            EXPECT_TRUE(seen.insert(pages.fileName(row.paths[i])).second) << row.paths[i];
        }
        // The same notes always get the same names.
        const PageNames again(row.paths, row.tagPages);
        for (const std::string& path : row.paths) EXPECT_EQ(again.fileName(path), pages.fileName(path));
    }
}

TEST(SitePaths, TagPagesAreSafeFileNames) {
    EXPECT_EQ(tagPageFileName("project/alpha"), "tag-project_alpha.html");
    EXPECT_EQ(tagPageHref("c++ & ü"), "./tag-c++%20&%20%C3%BC.html");
    EXPECT_EQ(tagPageHref("a:b"), "./tag-a%3Ab.html");
    EXPECT_EQ(tagPageFileName("a\\b\x01" "c"), "tag-a_b_c.html");
    EXPECT_EQ(tagPageFileName("../../etc"), "tag-.._.._etc.html");
    std::string longTag(300, 'x');
    std::string file = tagPageFileName(longTag);
    EXPECT_LE(file.size(), 230u);
    EXPECT_NE(file, tagPageFileName(longTag + "y"));
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "é";
    std::string cut = tagPageFileName(accents);
    EXPECT_EQ(cut.find("\xc3-"), std::string::npos);  // never half a character
}

}  // namespace
}  // namespace welmora::SiteBuilder
