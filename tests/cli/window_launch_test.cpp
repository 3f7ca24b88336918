// `welmora` runs its commands without the window's libraries: the dynamic loader's own report
// (LD_DEBUG) of a run lists every library the process loaded, and none of the toolkit's may be
// among them, nor libcurl or libsecret unless the command talks to a server or holds a secret,
// nor a system cmark-gfm (the parser is linked in). A window is asked of the separate window
// program, and a clear error says when that program is missing.
#include "cli/window_launch.hpp"
#include "kit/support/process.hpp"
#include "support/loaded_libraries.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

using welmora::testing::TempDir;
namespace fs = std::filesystem;

namespace {

TEST(WindowLaunchTest, CommandsLoadNoToolkitLibrary) {
    TempDir dir;
    const fs::path vault = dir.path() / "vault";
    fs::create_directories(vault);
    for (int i = 0; i < 3; ++i) {
        std::ofstream(vault / ("note " + std::to_string(i) + ".md")) << "# Note " << i << "\n\nSee [[note 0]]. #tag\n";
    }
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {"dump", {"--dump", (vault / "note 1.md").string()}, 0},
        {"lint", {"lint", vault.string()}, 0},
        {"help", {"--help"}, 0},
        {"version", {"--version"}, 0},
        {"usage error", {"--bogus"}, 2},
        {"example without a display", {"--example"}, 0},
        {"window without a display", {vault.string()}, 1},
    };
    for (const auto& c : cases) {
        const fs::path reports = dir.path() / ("ld " + c.name);
        fs::create_directories(reports);
        auto environment = welmora::testing::loaderReportEnvironment(reports);
        environment.insert(environment.end(), {"DISPLAY=", "WAYLAND_DISPLAY="});
        auto result = welmora::testing::runWelmora(c.args, dir.path() / "home", environment);
        EXPECT_EQ(result.exitCode, c.status) << c.name << "\n" << result.errorOutput;
        const auto libraries = welmora::testing::loadedLibraries(reports);
        auto loaded = [&](std::string_view prefix) {
            return std::any_of(libraries.begin(), libraries.end(), [&](const std::string& n) { return n.starts_with(prefix); });
        };
        // The report is read right: the core's own libraries are in it.
        EXPECT_TRUE(loaded("libyaml")) << c.name;
        // The Markdown parser is built into the program, not the system's cmark-gfm.
        EXPECT_FALSE(loaded("libcmark-gfm")) << c.name;
        EXPECT_EQ(welmora::testing::toolkitLibraries(libraries), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(welmora::testing::networkAndKeyringLibraries(libraries), std::vector<std::string>{}) << c.name;
    }
}

// A command that fetches from a server loads libcurl when it needs it, and works; the keyring's
// library stays out.
TEST(WindowLaunchTest, AFetchingCommandLoadsTheNetworkLibraryOnly) {
    welmora::testing::LocalServer server;
    server.server().Get("/post", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html><head><title>Field Notes</title></head><body><p>Hello.</p></body></html>", "text/html");
    });
    server.start();
    TempDir dir;
    const fs::path reports = dir.path() / "ld";
    fs::create_directories(reports);
    auto result = welmora::testing::runWelmora({"ingest", server.url("/post"), "--vault", "vault"}, dir.path(),
                                               welmora::testing::loaderReportEnvironment(reports), dir.path());
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
    EXPECT_TRUE(fs::exists(dir.path() / "vault/sources/field-notes.md"));
    const auto libraries = welmora::testing::loadedLibraries(reports);
    EXPECT_TRUE(libraries.contains("libcurl.so.4"));
    for (const auto& library : welmora::testing::networkAndKeyringLibraries(libraries)) {
        EXPECT_FALSE(library.starts_with("libsecret") || library.starts_with("libgio")) << library;
    }
}

// Without its window program beside it, `welmora` says which file is missing and fails; the
// commands still work.
TEST(WindowLaunchTest, MissingWindowProgramIsAClearError) {
    TempDir dir;
    const fs::path alone = dir.path() / "bin" / "welmora";
    fs::create_directories(alone.parent_path());
    fs::copy_file(welmora::testing::welmoraProgram(), alone);
    const fs::path vault = dir.path() / "vault";
    fs::create_directories(vault);
    std::ofstream(vault / "a.md") << "# A\n";

    welmora::process::Options options;
    options.environment = {"HOME=" + (dir.path() / "home").string(), "DISPLAY=:9999"};
    auto window = welmora::process::run(alone, {vault.string()}, options);
    EXPECT_EQ(window.exitCode, 1);
    EXPECT_EQ(window.errorOutput, "welmora: cannot open the window: its program " +
                                      (alone.parent_path() / welmora::WelmoraCLI::kWindowProgramName).string() +
                                      " is missing; reinstall Welmora (the commands of welmora --help still work)\n");

    auto dump = welmora::process::run(alone, {"--dump", (vault / "a.md").string()}, options);
    EXPECT_EQ(dump.exitCode, 0) << dump.errorOutput;
    EXPECT_NE(dump.output.find("<h1"), std::string::npos);
}

}  // namespace
