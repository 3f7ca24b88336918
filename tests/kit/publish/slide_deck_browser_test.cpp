// A deck built with the real resource folder, opened from disk in headless Chromium (Debian's,
// driven by node over the DevTools protocol): the style sheet lays out one slide at a time, keys,
// clicks and the address's fragment move between slides, the counter follows, the history does
// not grow, and the inlined libraries run.
#include "kit/publish/slide_deck.hpp"

#include "kit/support/process.hpp"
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

// What the deck shows: the active slides (1-based), the counter and the fragment.
json shown(int slide, const std::string& hash) {
    return {{"active", json::array({slide})}, {"counter", std::to_string(slide)}, {"hash", hash}};
}

json withoutKey(json step, const char* key) {
    step.erase(key);
    return step;
}

TEST(SlideDeckInBrowser, KeysClicksAndFragmentsMoveBetweenSlides) {
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    auto node = process::findInPath("node");
    ASSERT_TRUE(node.has_value()) << "node is not installed";
    const ResourceBundle resources(Resources::bundleFolder());
    ASSERT_TRUE(resources.loaded()) << "the resource folder is not built";

    TempDir dir;
    const std::string plain =
        "---\ntitle: Deck\n---\n"
        "# Welcome\n\nA [link](https://example.invalid/page) here.\n\n---\n\n"
        "## Two\n\n---\n\n## Three\n\n---\n\n## Four\n";
    const std::string rich =
        "# Libraries\n\n---\n\n## Code\n\n```js\nconst a = 1;\n```\n\n---\n\n## Math\n\n$$x^2$$\n\n---\n\n"
        "## Diagram\n\n```mermaid\ngraph TD; Alpha-->Beta\n```\n";
    const fs::path deck = dir.write("talk.slides.html", SlideDeck::render(plain, "Deck", resources));
    const fs::path richDeck = dir.write("rich.slides.html", SlideDeck::render(rich, "Rich", resources));

    const fs::path script = fs::path(WELMORA_SOURCE_DIR) / "tests/kit/publish/browser/slide_deck_check.mjs";
    process::Options run;
    run.environment = {"HOME=" + (dir / "home").string()};
    run.timeout = std::chrono::minutes(5);  // a hung browser must not hang the suite
    auto check = process::run(*node, {script.string(), "file://" + deck.string(), "file://" + richDeck.string()}, run);
    ASSERT_EQ(check.exitCode, 0) << check.output << check.errorOutput;
    const json result = json::parse(check.output);
    ASSERT_FALSE(result.contains("error")) << result.dump(2);

    const json& nav = result["navigation"];
    // Opened without a fragment: the first slide, and its number in the address.
    EXPECT_EQ(nav["loaded"], shown(1, "#1"));
    // The deck's style sheet shows the active slide alone, filling the window, with the counter
    // pinned to the bottom right corner.
    const json& layout = nav["layout"];
    EXPECT_EQ(layout["shownSlides"], json::array({1})) << layout.dump();
    EXPECT_EQ(layout["slideFillsWindow"], true) << layout.dump();
    EXPECT_EQ(layout["navFixed"], true) << layout.dump();
    EXPECT_EQ(layout["navRightGap"], 16) << layout.dump();
    EXPECT_EQ(layout["navBottomGap"], 12) << layout.dump();
    EXPECT_EQ(layout["headingLargerThanText"], true) << layout.dump();

    const std::vector<std::pair<std::string, json>> keys = {
        {"ArrowRight", shown(2, "#2")}, {"PageDown", shown(3, "#3")}, {"Space", shown(4, "#4")},
        {"Space", shown(4, "#4")},  // the last slide stays
        {"ArrowLeft", shown(3, "#3")}, {"PageUp", shown(2, "#2")},      {"Home", shown(1, "#1")},
        {"End", shown(4, "#4")},       {"ArrowRight", shown(4, "#4")}, {"Home", shown(1, "#1")},
        {"ArrowLeft", shown(1, "#1")},  // the first slide stays
    };
    ASSERT_EQ(nav["keys"].size(), keys.size()) << nav.dump(2);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(nav["keys"][i]["key"], keys[i].first) << i;
        EXPECT_EQ(withoutKey(nav["keys"][i], "key"), keys[i].second) << "step " << i << " " << keys[i].first;
    }
    EXPECT_EQ(nav["defaultPrevented"], (json{{" ", true}, {"ArrowRight", true}, {"ArrowLeft", true}, {"PageDown", true},
                                             {"PageUp", true}, {"Home", false}, {"End", false}, {"a", false}}));

    const std::vector<std::pair<std::string, json>> clicks = {
        {"right", shown(2, "#2")}, {"right", shown(3, "#3")}, {"left", shown(2, "#2")},
        {"left", shown(1, "#1")},  {"left", shown(1, "#1")},
    };
    ASSERT_EQ(nav["clicks"].size(), clicks.size()) << nav.dump(2);
    for (std::size_t i = 0; i < clicks.size(); ++i) {
        EXPECT_EQ(nav["clicks"][i]["where"], clicks[i].first) << i;
        EXPECT_EQ(withoutKey(nav["clicks"][i], "where"), clicks[i].second) << "click " << i;
    }
    EXPECT_EQ(nav["linkClick"], shown(1, "#1"));

    // Every move replaced the history entry rather than adding one.
    EXPECT_EQ(nav["historyAtEnd"], nav["historyAtLoad"]);

    EXPECT_EQ(nav["problems"], json::array()) << nav.dump(2);
    EXPECT_EQ(nav["consoleErrors"], json::array()) << nav.dump(2);

    // The inlined highlighter, math renderer and diagram library ran, the diagram also on a
    // slide that was hidden while the page loaded.
    const json& libraries = result["libraries"];
    EXPECT_EQ(libraries["loaded"], shown(1, "#1"));
    EXPECT_EQ(libraries["highlighted"], 1) << libraries.dump();
    EXPECT_GE(libraries["math"], 1) << libraries.dump();
    EXPECT_EQ(libraries["diagramLabel"], "Alpha") << libraries.dump();
    EXPECT_GT(libraries["diagramLabelWidth"], 0) << libraries.dump();
    EXPECT_EQ(libraries["problems"], json::array()) << libraries.dump(2);
    EXPECT_EQ(libraries["consoleErrors"], json::array()) << libraries.dump(2);

    // Opened at a fragment: that slide, clamped; anything but a number shows the first.
    const std::vector<std::pair<std::string, json>> fragments = {
        {"#3", shown(3, "#3")}, {"#0", shown(1, "#1")}, {"#99", shown(4, "#4")},
        {"#abc", shown(1, "#1")}, {"#-2", shown(1, "#1")}, {"#2x", shown(1, "#1")},
    };
    for (const auto& [fragment, expected] : fragments) {
        const json& opened = result["fragments"][fragment];
        EXPECT_EQ(withoutKey(withoutKey(opened, "history"), "problems"), expected) << fragment;
        EXPECT_EQ(opened["history"], nav["historyAtLoad"]) << fragment;
        EXPECT_EQ(opened["problems"], json::array()) << fragment;
    }
}

}  // namespace
}  // namespace welmora
