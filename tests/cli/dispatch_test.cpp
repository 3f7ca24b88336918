// Runs the real `welmora` executable: which arguments start a command, "--dump", exit statuses.
#include "cli/cli.hpp"
#include "kit/support/files.hpp"
#include "kit/support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using welmora::process::Result;
using welmora::testing::TempDir;

namespace {

// The program runs in its own temporary home, so nothing it might create lands in the user's.
class Welmora {
public:
    // Runs the executable with the given arguments, passing the temporary directory in both path
    // positions and no extra environment entries, so every run in one test sees the same files.
    Result run(const std::vector<std::string>& args) const {
        return welmora::testing::runWelmora(args, dir_.path(), {}, dir_.path());
    }
    const TempDir& dir() const { return dir_; }

private:
    // Each Welmora object owns a fresh TempDir, so files written by one test never reach another.
    TempDir dir_;
};

}  // namespace

TEST(Dispatch, ArgumentsThatAreNoCommandStartTheApplication) {
    Welmora welmora;
    // The run with no arguments is the baseline: each case below must match it in exit status and
    // both streams, meaning it launched the application rather than a command.
    Result window = welmora.run({});
    // A bare "--dump" with no file, "Serve" and "SERVE" in other cases, "serve2" with "serve" as a
    // prefix, a path and an empty string are all expected to fall through to the application.
    const std::vector<std::vector<std::string>> cases = {
        {"--dump"}, {"Serve"}, {"SERVE"}, {"serve2"}, {"notes/a.md"}, {""},
    };
    for (const auto& args : cases) {
        Result run = welmora.run(args);
        EXPECT_EQ(run.exitCode, window.exitCode) << args[0];
        EXPECT_EQ(run.output, window.output) << args[0];
        EXPECT_EQ(run.errorOutput, window.errorOutput) << args[0];
        // This also shows that none of these reached the branch for commands without a handler.
        EXPECT_EQ(run.errorOutput.find("not available yet"), std::string::npos) << args[0];
    }
}

TEST(Dispatch, CommandsNotAvailableYetAreUsageErrors) {
    Welmora welmora;
    // Entries without a handler are the ones expected to be refused, whatever arguments follow
    // them.
    for (const auto& command : welmora::WelmoraCLI::commands()) {
        if (command.handler) continue;
        std::string word(command.word);
        // The trailing arguments only show that they are not looked at before the refusal, which
        // is always status 2 with nothing on standard output.
        Result run = welmora.run({word, "vault", "--port", "1"});
        EXPECT_EQ(run.exitCode, 2) << word;
        EXPECT_EQ(run.output, "") << word;
        EXPECT_EQ(run.errorOutput, "welmora: " + word + " is not available yet\n");
    }
}

TEST(Dispatch, DumpPrintsTheReaderPageOfOneFile) {
    Welmora welmora;
    welmora.dir().write("notes/Plan.draft.md", "Some *text* and [[Other]].\n");
    welmora.dir().write("b.md", "---\ntitle: Bee\n---\nbee\n");
    const struct {
        std::vector<std::string> args;
        const char* title;  // of the page printed
    } cases[] = {
        {{"--dump", "notes/Plan.draft.md"}, "Plan.draft"},
        {{"--dump", "b.md"}, "Bee"},
        {{"--dump", "notes/Plan.draft.md", "--dump", "b.md"}, "Plan.draft"},
        {{"serve", "--dump", "b.md"}, "Bee"},
        {{"lint", "vault", "--dump", "b.md", "--dump"}, "Bee"},
        {{"--dump", (welmora.dir() / "b.md").string()}, "Bee"},
    };
    for (const auto& c : cases) {
        Result run = welmora.run(c.args);
        EXPECT_EQ(run.exitCode, 0) << c.args[1];
        EXPECT_EQ(run.errorOutput, "") << c.args[1];
        EXPECT_TRUE(run.output.starts_with("<!DOCTYPE html>\n")) << c.args[1];
        EXPECT_TRUE(run.output.ends_with("</body>\n</html>\n")) << c.args[1];
        EXPECT_NE(run.output.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << c.args[1];
    }
    Result plan = welmora.run({"--dump", "notes/Plan.draft.md"});
    EXPECT_NE(plan.output.find("<em>text</em>"), std::string::npos);
    // Nothing is resolved, so no wikilink is marked unresolved.
    EXPECT_NE(plan.output.find("<a class=\"wikilink\" data-target=\"Other\""), std::string::npos) << plan.output;
    // The style sheet is reader.css followed directly by the print rules: no appearance rules.
    std::string css = welmora::files::readTextFile(std::filesystem::path(WELMORA_BUNDLE_DIR) / "reader.css");
    EXPECT_NE(plan.output.find("<style>" + css + "@media print{@page{margin:1.7cm;}"), std::string::npos);
}

TEST(Dispatch, DumpOfAnUnreadableFileFails) {
    Welmora welmora;
    // The single byte after "caf" does not form valid UTF-8, so this file exists but cannot be
    // read as text.
    welmora.dir().write("latin1.md", std::string("caf\xE9\n"));
    std::filesystem::create_directories(welmora.dir() / "folder.md");
    // A missing file, invalid text, a directory and an empty path all exit with 1, and the message
    // repeats the path exactly as given.
    for (const char* path : {"missing.md", "latin1.md", "folder.md", ""}) {
        Result run = welmora.run({"--dump", path});
        EXPECT_EQ(run.exitCode, 1) << path;
        EXPECT_EQ(run.output, "") << path;
        EXPECT_EQ(run.errorOutput, std::string("welmora: cannot read ") + path + "\n");
    }
}
