#include "kit/ai/plan_cache.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

using nlohmann::json;
using welmora::EnhancePlan;
using welmora::EnhanceResult;
using welmora::PlanCache;
using welmora::SectionPlan;
using welmora::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const EnhanceResult fullResult{
    {"Overview.", {SectionPlan{"intro", "Sum.", {"a", "b"}, true}, SectionPlan{"more", std::nullopt, {}, std::nullopt}}},
    "## Intro\n\nbody"};

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace

TEST(PlanCache, KeyTextAndFileNames) {
    struct Case {
        std::string body;
        std::string model;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"# Body\n", "claude-x", "v2\nclaude-x\n# Body\n"},
        {"", "", "v2\n\n"},
        {"b", "", "v2\n\nb"},
        {"", "m", "v2\nm\n"},
    };
    const PlanCache cache("/vault/.welmora-cache/enhance");
    for (const Case& c : cases) EXPECT_EQ(PlanCache::keyText(c.body, c.model), c.key);
    EXPECT_EQ(cache.fileURL("# Body\n", "claude-x"),
              fs::path("/vault/.welmora-cache/enhance/0b05073b85bd59bc52c494df34c98e359d97354358b0dd84a004ff322a515087.json"));
    EXPECT_EQ(cache.fileURL("", "").filename(), "2b9878581a193249f80494d6fc0e9fc036c25c113e85e434711e475f126a7147.json");

    // Model identifiers and the last byte of the body each give a file of their own.
    const std::set<fs::path> distinct = {cache.fileURL("body", "m1"), cache.fileURL("body", "m2"), cache.fileURL("body ", "m1"),
                                         cache.fileURL("body\n", "m1"), cache.fileURL("body", "")};
    EXPECT_EQ(distinct.size(), 5u);
}

TEST(PlanCache, FirstSaveCreatesTheFoldersAndLoadsBackEqual) {
    TempDir vault;
    const PlanCache cache(vault / ".welmora-cache/enhance");
    EXPECT_EQ(cache.load("body", "m"), std::nullopt);
    EXPECT_FALSE(fs::exists(vault / ".welmora-cache"));

    cache.save(fullResult, "body", "m");
    EXPECT_TRUE(fs::is_directory(vault / ".welmora-cache/enhance"));
    EXPECT_EQ(cache.load("body", "m"), fullResult);
    EXPECT_EQ(cache.load("body", "other"), std::nullopt);

    // Absent optionals are left out; key points are always written; the file is compact.
    const EnhanceResult bare{{std::nullopt, {SectionPlan{"s", std::nullopt, {}, std::nullopt}}}, std::nullopt};
    cache.save(bare, "bare", "m");
    const std::string text = vault.read(cache.fileURL("bare", "m").lexically_relative(vault.path()).string());
    EXPECT_EQ(json::parse(text), json::parse(R"({"plan": {"sections": [{"id": "s", "keyPoints": []}]}})"));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(cache.load("bare", "m"), bare);

    // Saving again replaces the file; nothing else is left in the folder.
    cache.save(bare, "body", "m");
    EXPECT_EQ(cache.load("body", "m"), bare);
    EXPECT_EQ(namesIn(cache.directory()).size(), 2u);
}

TEST(PlanCache, DamagedFilesLoadAsNoneUntilTheNextSave) {
    const std::vector<std::string> damaged = {
        "",
        "{not json",
        R"({"plan": {"sections": [{"id": "a"}]}})",                       // no keyPoints
        R"({"plan": {"documentSummary": "x"}})",                          // no sections
        R"({"restructuredBody": "b"})",                                   // no plan
        R"({"plan": {"sections": [{"keyPoints": []}]}})",                 // no id
        R"({"plan": {"sections": [{"id": "a", "keyPoints": [1]}]}})",     // key point not a string
        R"({"plan": {"sections": []}, "restructuredBody": 3})",
        "[]",
        "{\"plan\": {\"sections\": []}, \"restructuredBody\": \"\xff\"}",  // not UTF-8
    };
    for (const std::string& content : damaged) {
        TempDir vault;
        const PlanCache cache(vault / "cache");
        fs::create_directories(cache.directory());
        vault.write(cache.fileURL("body", "m").lexically_relative(vault.path()).string(), content);
        EXPECT_EQ(cache.load("body", "m"), std::nullopt) << content;
        cache.save(fullResult, "body", "m");
        EXPECT_EQ(cache.load("body", "m"), fullResult) << content;
    }
}

TEST(PlanCache, FailuresAreSilent) {
    TempDir vault;
    // The cache folder's place is taken by a file: saving cannot work and says nothing.
    vault.write("blocked", "x");
    const PlanCache blocked(vault / "blocked" / "enhance");
    EXPECT_NO_THROW(blocked.save(fullResult, "body", "m"));
    EXPECT_EQ(blocked.load("body", "m"), std::nullopt);

    // A folder where the file should be is a miss, and saving over it fails quietly.
    const PlanCache cache(vault / "cache");
    fs::create_directories(cache.fileURL("body", "m"));
    EXPECT_EQ(cache.load("body", "m"), std::nullopt);
    EXPECT_NO_THROW(cache.save(fullResult, "body", "m"));

    // A result holding text that is not UTF-8 is not written at all rather than written damaged.
    const EnhanceResult broken{EnhancePlan{}, std::string("bad \xff byte")};
    cache.save(broken, "other", "m");
    EXPECT_FALSE(fs::exists(cache.fileURL("other", "m")));
}
