// Page and tag file names and their addresses.
#include "kit/publish/site_paths.hpp"

#include <gtest/gtest.h>

namespace welmora::SiteBuilder {
namespace {

TEST(SitePaths, NotePagesAndTheirAddresses) {
    struct Row {
        std::string path, file, address;
    };
    const std::vector<Row> rows = {
        {"index.md", "index.html", "index.html"},
        {"Index.MD", "index.html", "index.html"},
        {"notes/index.md", "notes_index.html", "notes_index.html"},
        {"notes/My Note.md", "notes_My Note.html", "notes_My%20Note.html"},
        {"a.b/c.d.md", "a.b_c.d.html", "a.b_c.d.html"},
        {"Café #1.md", "Café #1.html", "Caf%C3%A9%20%231.html"},
        {"noext", "noext.html", "noext.html"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(pageFileName(row.path), row.file) << row.path;
        EXPECT_EQ(href(row.path), row.address) << row.path;
    }
    EXPECT_EQ(href("notes/a.md", std::string("Big Idea!")), "notes_a.html#big-idea");
}

TEST(SitePaths, TagPagesAreSafeFileNames) {
    EXPECT_EQ(tagPageFileName("project/alpha"), "tag-project_alpha.html");
    EXPECT_EQ(tagPageHref("c++ & ü"), "tag-c++%20&%20%C3%BC.html");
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
