#include "kit/vault/search_index.hpp"
#include "kit/vault/vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace welmora;
using welmora::testing::TempDir;
using Strings = std::vector<std::string>;

Strings hitPaths(const std::vector<SearchResult>& hits) {
    Strings out;
    for (const auto& h : hits) out.push_back(h.relativePath);
    return out;
}

TEST(SearchIndex, BuildsThePrefixMatchExpression) {
    struct Case {
        const char* query;
        const char* expression;
    };
    const Case cases[] = {
        {"Hello, World-Wide 2", "hello* world* wide* 2*"},
        {"R&D notes", "r* d* notes*"},
        {"cats AND dogs", "cats* and* dogs*"},
        {"\"quoted\" (group) title:x ^start -minus NEAR(a b)", "quoted* group* title* x* start* minus* near* a* b*"},
        {"   ?!., ", ""},
        {"", ""},
        {"\u00c9T\u00c9 caf\u00e9", "\u00e9t\u00e9* caf\u00e9*"},
        {"\xff\xfe broken", "broken*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(SearchIndex::ftsQuery(c.query), c.expression);
    }
}

class SearchIndexVault : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("Projects.md", "---\ntitle: Projects\n---\nA list of what we build.\n");
        dir.write("cats.md", "Cats and dogs live together. The cat sleeps.\n");
        dir.write("dogs.md", "Dogs bark. Dogs dogs dogs everywhere dogs.\n");
        dir.write("numbered.md", "---\ntitle: 42\n---\nA numbered title about llamas.\n");
        dir.write("empty title.md", "---\ntitle: \"\"\n---\nAn empty title about llamas.\n");
        dir.write("folderword/plain.md", "Only ordinary words here.\n");
        dir.write("long.md",
                  "Start of a long body with many words before the rare zebra appears in the middle of it and "
                  "then many more words follow after it until the end.\n");
        dir.write("broken.md", std::string("zebra \xff\xfe not UTF-8"));
        dir.write("fm.md", "---\ntitle: Frontmatter only\nsecretword: hidden\n---\nBody text.\n");
    }
    TempDir dir;
};

TEST_F(SearchIndexVault, FindsPrefixesInTitlesAndBodiesButNeverInPaths) {
    Vault vault(dir.path());
    SearchIndex index;
    ASSERT_TRUE(index.available());
    index.rebuild(vault);
    struct Case {
        const char* query;
        Strings paths;  // sorted, when order is not the point
    };
    const Case cases[] = {
        {"proj", {"Projects.md"}},
        {"PROJECTS", {"Projects.md"}},
        {"folderword", {}},
        {"plain", {"folderword/plain.md"}},
        {"zebra", {"long.md"}},
        {"llama", {"empty title.md", "numbered.md"}},
        {"cats dogs", {"cats.md"}},
        {"cats and dogs", {"cats.md"}},
        {"secretword", {}},
        {"frontmatter", {"fm.md"}},
        {"...", {}},
        {"\"unbalanced", {}},
        {"NOT", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Strings found = hitPaths(index.search(c.query, 50));
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.paths);
    }
}

TEST_F(SearchIndexVault, RanksBestFirstAndHonoursTheLimit) {
    Vault vault(dir.path());
    SearchIndex index;
    index.rebuild(vault);
    EXPECT_EQ(hitPaths(index.search("dogs", 50)), (Strings{"dogs.md", "cats.md"}));
    EXPECT_EQ(hitPaths(index.search("dogs", 1)), (Strings{"dogs.md"}));
    EXPECT_TRUE(index.search("dogs", 0).empty());
    EXPECT_EQ(index.search("dogs", -1).size(), 2u);
}

TEST_F(SearchIndexVault, TitlesComeFromFrontmatterStringsElseTheFileName) {
    Vault vault(dir.path());
    SearchIndex index;
    index.rebuild(vault);
    struct Case {
        const char* query;
        const char* title;
    };
    const Case cases[] = {
        {"list what we build", "Projects"},
        {"numbered title", "numbered"},
        {"empty title about", ""},
        {"sleeps", "cats"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto hits = index.search(c.query, 50);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].title, c.title);
    }
}

TEST_F(SearchIndexVault, SnippetsAreRawBodyTextCutWithAnEllipsis) {
    dir.write("html.md", "Some <b>bold</b> & \"quoted\" tokenmarker text.\n");
    Vault vault(dir.path());
    SearchIndex index;
    index.rebuild(vault);
    auto zebra = index.search("zebra", 50);
    ASSERT_EQ(zebra.size(), 1u);
    const std::string& snippet = zebra[0].snippet;
    EXPECT_NE(snippet.find("rare zebra"), std::string::npos) << snippet;
    EXPECT_TRUE(snippet.ends_with("\u2026")) << snippet;
    EXPECT_EQ(snippet.find("follow"), std::string::npos) << "at most 12 words: " << snippet;
    EXPECT_EQ(snippet.find("..."), std::string::npos) << snippet;

    auto html = index.search("tokenmarker", 50);
    ASSERT_EQ(html.size(), 1u);
    EXPECT_EQ(html[0].snippet, "Some <b>bold</b> & \"quoted\" tokenmarker text.\n");
}

TEST_F(SearchIndexVault, RebuildReplacesTheWholeContent) {
    Vault vault(dir.path());
    SearchIndex index;
    index.rebuild(vault);
    index.rebuild(vault);
    EXPECT_EQ(index.search("dogs", -1).size(), 2u) << "a second rebuild must not duplicate notes";
    std::filesystem::remove(dir / "dogs.md");
    vault.reindex();
    index.rebuild(vault);
    EXPECT_EQ(hitPaths(index.search("dogs", 50)), (Strings{"cats.md"}));

    TempDir empty;
    Vault nothing(empty.path());
    index.rebuild(nothing);
    EXPECT_TRUE(index.search("cats", 50).empty());
}

TEST(SearchIndex, AnEmptyIndexAnswersNothing) {
    SearchIndex index;
    EXPECT_TRUE(index.available());
    EXPECT_TRUE(index.search("anything", 50).empty());
}

}  // namespace
