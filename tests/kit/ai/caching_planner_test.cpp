#include "kit/ai/enhance_planner.hpp"
#include "kit/ai/plan_cache.hpp"
#include "kit/ai/stub_provider.hpp"

#include "kit/support/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using welmora::EnhanceResult;
using welmora::PlanCache;
using welmora::testing::StubProvider;
using welmora::testing::TempDir;
namespace EnhancePlanner = welmora::EnhancePlanner;
namespace fs = std::filesystem;

namespace {

const std::string twoSections = "## Alpha\n\nFirst part.\n\n## Beta\n\nSecond part.\n";
const json planAnswer = json::parse(R"({"documentSummary": "Doc.", "sections": [{"id": "alpha", "summary": "A.", "keyPoints": ["k"]}]})");

// Collects what the hook reports.
struct Errors {
    std::mutex mutex;
    std::vector<std::string> texts;
    welmora::EnhanceErrorHandler handler() {
        return [this](const std::exception& error) {
            std::lock_guard lock(mutex);
            texts.emplace_back(error.what());
        };
    }
};

std::size_t entriesIn(const fs::path& folder) {
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

}  // namespace

TEST(CachingPlanner, CachesByBodyAndModelNotByTitle) {
    TempDir vault;
    const auto model = std::make_shared<StubProvider>();
    model->reply(StubProvider::answer(planAnswer));
    Errors errors;
    const auto hook = EnhancePlanner::cachingPlanner(vault.path(), model, "model-a", errors.handler());
    const PlanCache cache(vault / ".welmora-cache/enhance");

    const auto first = hook(twoSections, "Title");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (EnhanceResult{EnhancePlanner::parse(planAnswer), std::nullopt}));
    EXPECT_EQ(model->calls().size(), 1u);
    // The file is named by the key rule and holds the result.
    const fs::path file = cache.fileURL(twoSections, "model-a");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(json::parse(welmora::files::readFile(file)), json(*first));

    // Same body and model: no request, also under another title.
    EXPECT_EQ(hook(twoSections, "Another title"), first);
    EXPECT_EQ(hook(twoSections, std::nullopt), first);
    EXPECT_EQ(model->calls().size(), 1u);

    // Another model identifier or another body asks again.
    const auto otherModel = EnhancePlanner::cachingPlanner(vault.path(), model, "model-b", errors.handler());
    EXPECT_EQ(otherModel(twoSections, "Title"), first);
    EXPECT_EQ(hook(twoSections + " ", "Title"), first);
    EXPECT_EQ(model->calls().size(), 3u);
    EXPECT_EQ(entriesIn(cache.directory()), 3u);
    EXPECT_TRUE(errors.texts.empty());
}

TEST(CachingPlanner, FailuresAreReportedNotCachedAndAskedAgain) {
    struct Case {
        StubProvider::Reply reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {StubProvider::failure(500, "overloaded", "OpenAI"), "OpenAI API error 500: overloaded"},
        {StubProvider::failure(200, "unparseable response body", "OpenAI"), "OpenAI API error 200: unparseable response body"},
        {StubProvider::failure(200, "no function tool call in response", "OpenAI"),
         "OpenAI API error 200: no function tool call in response"},
    };
    for (const Case& c : cases) {
        TempDir vault;
        const auto model = std::make_shared<StubProvider>();
        Errors errors;
        const auto hook = EnhancePlanner::cachingPlanner(vault.path(), model, "m", errors.handler());
        model->reply(c.reply);
        EXPECT_EQ(hook(twoSections, "T"), std::nullopt);
        EXPECT_EQ(errors.texts, std::vector<std::string>{c.error});
        EXPECT_EQ(entriesIn(vault / ".welmora-cache/enhance"), 0u);

        // Without a callback the failure is swallowed all the same.
        const auto quiet = EnhancePlanner::cachingPlanner(vault.path(), model, "m");
        EXPECT_EQ(quiet(twoSections, "T"), std::nullopt);
        EXPECT_EQ(model->calls().size(), 2u);

        // The next call asks again and keeps the answer.
        model->reply(StubProvider::answer(planAnswer));
        EXPECT_TRUE(hook(twoSections, "T").has_value());
        EXPECT_EQ(model->calls().size(), 3u);
        EXPECT_EQ(entriesIn(vault / ".welmora-cache/enhance"), 1u);
        EXPECT_EQ(errors.texts.size(), 1u);
    }
}

TEST(CachingPlanner, ShortBodiesWithoutSectionsGiveNothingAndCacheNothing) {
    TempDir vault;
    const auto model = std::make_shared<StubProvider>();
    const auto hook = EnhancePlanner::cachingPlanner(vault.path(), model, "m");
    EXPECT_EQ(hook("A short note without headings.", "T"), std::nullopt);
    EXPECT_EQ(hook("A short note without headings.", "T"), std::nullopt);
    EXPECT_EQ(model->calls().size(), 0u);
    EXPECT_FALSE(fs::exists(vault / ".welmora-cache"));
}

TEST(CachingPlanner, RestructuredResultsAreCachedEvenWhenNoAnchorWasFound) {
    TempDir vault;
    const auto model = std::make_shared<StubProvider>();
    model->reply(StubProvider::answer(json::parse(R"({"sections": [{"heading": "Nowhere", "anchor": "not in the note"}]})")));
    const auto hook = EnhancePlanner::cachingPlanner(vault.path(), model, "m");
    const std::string body(800, 'x');
    const auto result = hook(body, std::nullopt);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->restructuredBody, body);
    EXPECT_TRUE(result->plan.isEmpty());
    EXPECT_EQ(hook(body, std::nullopt), result);
    EXPECT_EQ(model->calls().size(), 1u);
}

TEST(CachingPlanner, DamagedCacheFileIsAskedAgainAndOverwritten) {
    TempDir vault;
    const auto model = std::make_shared<StubProvider>();
    model->reply(StubProvider::answer(planAnswer));
    const auto hook = EnhancePlanner::cachingPlanner(vault.path(), model, "m");
    const PlanCache cache(vault / ".welmora-cache/enhance");
    fs::create_directories(cache.directory());
    welmora::files::writeAtomically(cache.fileURL(twoSections, "m"), R"({"plan": {"sections": [{"id": "alpha"}]}})");

    const auto result = hook(twoSections, "T");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(model->calls().size(), 1u);
    EXPECT_EQ(cache.load(twoSections, "m"), result);
}

TEST(CachingPlanner, ConcurrentCallsForOneBodyLeaveOneWholeFile) {
    TempDir vault;
    const auto model = std::make_shared<StubProvider>();
    model->reply(StubProvider::answer(planAnswer));
    const auto hook = EnhancePlanner::cachingPlanner(vault.path(), model, "m");
    constexpr int threads = 8;
    std::vector<std::optional<EnhanceResult>> results(threads);
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i) workers.emplace_back([&, i] { results[i] = hook(twoSections, "T"); });
    }
    const EnhanceResult expected{EnhancePlanner::parse(planAnswer), std::nullopt};
    for (const auto& result : results) EXPECT_EQ(result, expected);

    const PlanCache cache(vault / ".welmora-cache/enhance");
    EXPECT_EQ(entriesIn(cache.directory()), 1u);  // no temporary files left behind
    EXPECT_EQ(cache.load(twoSections, "m"), expected);
}

TEST(CachingPlanner, NeedsAProvider) {
    TempDir vault;
    EXPECT_THROW(EnhancePlanner::cachingPlanner(vault.path(), nullptr, "m"), welmora::Error);
}
