// The pure decisions of the application's start: the window's size, which argument is opened and
// which colour scheme a reading theme asks for.
#include "app/ui/launch_arguments.hpp"
#include "app/ui/rendering_defaults.hpp"
#include "app/ui/theme.hpp"
#include "app/ui/window_size.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using welmora::WindowSize;

// The cases trace one rule: the usable area is the work area, else the geometry, else a fallback,
// and a zero size counts as none. The window takes that area less 80 on each axis, held between
// 360 x 520 and 1240 x 820. For example, 1280 x 775 gives 1200 x 695, and 1920 x 1055 is capped at
// 1240 x 820.
TEST(DefaultWindowSize, FollowsTheFirstMonitorsUsableArea) {
    struct Case {
        const char* name;
        // A nullopt and a 0 x 0 size are expected to give the same result, as the paired cases
        // below show.
        std::optional<WindowSize> workArea;
        std::optional<WindowSize> geometry;
        WindowSize expected;
    };
    const std::vector<Case> cases = {
        {"a large work area caps the size", WindowSize{1920, 1055}, WindowSize{1920, 1080}, {1240, 820}},
        {"a smaller work area leaves 80 on each axis", WindowSize{1280, 775}, WindowSize{1280, 800}, {1200, 695}},
        {"the work area wins over the geometry", WindowSize{1100, 700}, WindowSize{1920, 1080}, {1020, 620}},
        {"without a work area the geometry counts", std::nullopt, WindowSize{1280, 800}, {1200, 720}},
        {"an empty work area counts as none", WindowSize{0, 0}, WindowSize{1280, 800}, {1200, 720}},
        {"without a monitor the fallback area counts", std::nullopt, std::nullopt, {1240, 820}},
        {"an empty geometry counts as none", std::nullopt, WindowSize{0, 0}, {1240, 820}},
        {"exactly at the caps", WindowSize{1320, 900}, std::nullopt, {1240, 820}},
        {"a small screen leaves 80 on each axis too", WindowSize{800, 600}, WindowSize{800, 600}, {720, 520}},
        {"a screen narrower than the margin gets the minimum", WindowSize{60, 40}, std::nullopt, {360, 520}},
        {"only the height is bounded below", WindowSize{1600, 560}, std::nullopt, {1240, 520}},
    };
    // Streaming the case name into the expectation names the failing row, since all rows share one
    // assertion.
    for (const auto& c : cases) {
        EXPECT_EQ(welmora::defaultWindowSize(c.workArea, c.geometry), c.expected) << c.name;
    }
}

TEST(PathToOpen, TakesTheFirstExistingArgumentThatIsNoOption) {
    // "-dash" exists on purpose, so skipping it shows that a leading dash marks an option even
    // when such a path is there. "value" exists so the argument after an option can be found.
    const std::set<std::string> existing = {"vault", "notes", "vault/a.md", "other", "-dash", "value"};
    // The lookup answers from the set alone, so these cases never touch the disk.
    auto exists = [&](const std::string& path) { return existing.count(path) > 0; };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> expected;
    };
    // The rows fix the order of the checks: empty arguments and those starting with a dash are
    // skipped, and each remaining one is tested for existence from left to right. The first hit
    // wins, and an option's following argument gets no special treatment.
    const std::vector<Case> cases = {
        {"no arguments", {}, std::nullopt},
        {"a folder", {"vault"}, "vault"},
        {"a note", {"vault/a.md"}, "vault/a.md"},
        {"only the first existing one of two", {"vault", "other"}, "vault"},
        {"a missing path is passed over", {"missing", "notes"}, "notes"},
        {"nothing exists", {"missing", "gone"}, std::nullopt},
        {"options are skipped", {"--flag", "notes"}, "notes"},
        {"an option's value is tried as a path first", {"-flag", "value", "notes"}, "value"},
        {"a missing option value is passed over", {"-flag", "nothing", "notes"}, "notes"},
        {"a path beginning with a dash is an option", {"-dash", "notes"}, "notes"},
        {"a lone dash is an option", {"-", "notes"}, "notes"},
        {"an empty argument names nothing", {"", "notes"}, "notes"},
    };
    for (const auto& c : cases) {
        auto found = welmora::pathToOpen(c.args, exists);
        // pathToOpen yields an optional filesystem path; turning it into a string lets it compare
        // with the expected text, including nullopt.
        std::optional<std::string> got = found ? std::optional<std::string>(found->string()) : std::nullopt;
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Without a lookup, the overload checks real entries, so the temporary directory provides a real
// note and folder.
TEST(PathToOpen, AsksTheFileSystemByDefault) {
    welmora::testing::TempDir dir;
    const auto note = dir.write("vault/Note.md", "# Note\n");
    const auto folder = (dir / "vault").string();
    const auto missing = (dir / "missing").string();
    EXPECT_EQ(welmora::pathToOpen({missing, folder}), std::filesystem::path(folder));
    // The note comes before the folder among the arguments, so it is chosen even though the folder
    // also exists.
    EXPECT_EQ(welmora::pathToOpen({missing, note.string(), folder}), note);
    EXPECT_EQ(welmora::pathToOpen({missing}), std::nullopt);
}

TEST(ColorScheme, FollowsTheReadingTheme) {
    using Theme = welmora::Appearance::Theme;
    // Sepia has no libadwaita scheme of its own and forces light. System keeps the default so the
    // desktop decides.
    const std::vector<std::pair<Theme, AdwColorScheme>> cases = {
        {Theme::system, ADW_COLOR_SCHEME_DEFAULT},
        {Theme::light, ADW_COLOR_SCHEME_FORCE_LIGHT},
        {Theme::sepia, ADW_COLOR_SCHEME_FORCE_LIGHT},
        {Theme::dark, ADW_COLOR_SCHEME_FORCE_DARK},
    };
    for (const auto& [theme, scheme] : cases) EXPECT_EQ(welmora::colorSchemeFor(theme), scheme) << toString(theme);
}

}  // namespace

namespace {

// A variable is set only when the environment lacks it, and an empty value still counts as
// present. A user's GSK_RENDERER also drops the GDK_DEBUG default, while the user's own GDK_DEBUG
// keeps the renderer default.
TEST(RenderingDefaults, DrawInSoftwareUnlessTheUserChoseOtherwise) {
    using Vars = std::map<std::string, std::string, std::less<>>;
    using Set = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Vars environment;
        // The expected pairs are a vector, so their order is compared too: GSK_RENDERER, then
        // GDK_DEBUG, then WEBKIT_DISABLE_COMPOSITING_MODE.
        Set expected;
    };
    const std::vector<Case> cases = {
        {"nothing set", {},
         {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "gl-disable"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
        {"the user's renderer keeps GL available", {{"GSK_RENDERER", "gl"}}, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
        {"the user's debug flags stay", {{"GDK_DEBUG", "events"}},
         {{"GSK_RENDERER", "cairo"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
        {"the user's compositing choice stays", {{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}},
         {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "gl-disable"}}},
        {"an empty value is a choice", {{"GSK_RENDERER", ""}, {"WEBKIT_DISABLE_COMPOSITING_MODE", ""}}, {}},
        {"all chosen", {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", ""}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, {}},
    };
    for (const auto& c : cases) {
        // renderingDefaults reads only the environment built from this case's map, never the
        // process's own variables.
        EXPECT_EQ(welmora::renderingDefaults(welmora::fixedEnvironment(c.environment)), c.expected) << c.name;
    }
}

}  // namespace
