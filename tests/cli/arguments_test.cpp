#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>

namespace cli = welmora::WelmoraCLI;
using Args = cli::Arguments;

TEST(Arguments, FlagTakesTheElementAfterTheFirstOccurrence) {
    const struct {
        Args args;
        const char* name;
        std::optional<std::string> value;
    } cases[] = {
        {{"notes", "--message", "--all"}, "--message", "--all"},
        {{"notes", "--branch", "main", "--branch", "dev"}, "--branch", "main"},
        {{"notes", "--branch"}, "--branch", std::nullopt},
        {{"notes", "--branch", "--branch", "x"}, "--branch", "--branch"},
        {{"notes"}, "--branch", std::nullopt},
        {{}, "--out", std::nullopt},
        {{"--out", ""}, "--out", ""},
        {{"--OUT", "x"}, "--out", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::flag(c.args, c.name), c.value) << c.name;
}

TEST(Arguments, SwitchesAndSubject) {
    Args args{"notes", "--message", "--all"};
    EXPECT_TRUE(cli::hasSwitch(args, "--all"));
    EXPECT_FALSE(cli::hasSwitch(args, "--force"));
    EXPECT_FALSE(cli::hasSwitch({"--all=yes", "--ALL"}, "--all"));

    const struct {
        Args args;
        std::optional<std::string> subject;
    } cases[] = {
        {{"--branch", "main", "notes"}, "main"},
        {{"notes", "--branch", "main"}, "notes"},
        {{"--all", "-x"}, std::nullopt},
        {{}, std::nullopt},
        {{"--force", "https://example.com/a"}, "https://example.com/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::subject(c.args), c.subject);

    auto cwd = std::filesystem::current_path();
    EXPECT_EQ(cli::subjectFolder({"--all"}), cwd);
    EXPECT_EQ(cli::subjectFolder({"vault/sub", "--all"}), cwd / "vault/sub");
    EXPECT_EQ(cli::subjectFolder({"/srv/notes"}), std::filesystem::path("/srv/notes"));
    // Spelled with steps or a trailing slash, the folder keeps its own name as its last component.
    const struct {
        Args args;
        std::filesystem::path folder;
    } spellings[] = {
        {{"notes/"}, cwd / "notes"},
        {{"./notes//"}, cwd / "notes"},
        {{"."}, cwd},
        {{"./"}, cwd},
        {{"notes/../other/."}, cwd / "other"},
        {{"/srv/notes/"}, "/srv/notes"},
        {{"/srv/./notes/.."}, "/srv"},
        {{"/"}, "/"},
    };
    for (const auto& s : spellings) EXPECT_EQ(cli::subjectFolder(s.args), s.folder) << s.args.front();
}

TEST(Arguments, PortFlag) {
    const struct {
        Args args;
        std::optional<std::int64_t> port;
    } cases[] = {
        {{"--port", "8080"}, 8080},
        {{"--port", "+8080"}, 8080},
        {{"--port", "-1"}, -1},
        {{"--port", "0"}, 0},
        {{"--port", "abc"}, std::nullopt},
        {{"--port", "8080x"}, std::nullopt},
        {{"--port", " 8080"}, std::nullopt},
        {{"--port", ""}, std::nullopt},
        {{"--port", "+"}, std::nullopt},
        {{"--port", "+-1"}, std::nullopt},
        {{"--port", "0x10"}, std::nullopt},
        {{"--port", "\xD9\xA1"}, std::nullopt},  // a non-ASCII digit
        {{"vault", "--port"}, std::nullopt},
        {{"--port", "8080", "--port", "9090"}, 8080},
        {{"--port", "9223372036854775807"}, std::numeric_limits<std::int64_t>::max()},
        {{"--port", "-9223372036854775808"}, std::numeric_limits<std::int64_t>::min()},
        {{"--port", "9223372036854775808"}, std::nullopt},
        {{"--port", "99999999999999999999999"}, std::nullopt},
        {{"--port", "70000"}, 70000},  // no range check here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::portFlag(c.args), c.port) << (c.args.size() > 1 ? c.args[1] : "");
    }
}

TEST(Arguments, RunBlockingWaitsOnAnotherThreadAndPassesFailuresOn) {
    auto caller = std::this_thread::get_id();
    std::thread::id worker;
    int steps = 0;
    cli::runBlocking([&] {
        worker = std::this_thread::get_id();
        for (int i = 0; i < 1000; ++i) ++steps;
    });
    EXPECT_EQ(steps, 1000);
    EXPECT_NE(worker, caller);
    EXPECT_THROW(cli::runBlocking([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(Arguments, CommandTableHoldsEveryCommandWordOnce) {
    std::vector<std::string> words;
    for (const auto& command : cli::commands()) words.emplace_back(command.word);
    EXPECT_EQ(words, (std::vector<std::string>{"serve", "serve-site", "publish", "deploy", "wiki", "ingest",
                                               "slides", "lint"}));
    for (const auto& command : cli::commands()) {
        EXPECT_EQ(command.runsInBackground, command.word == "serve" || command.word == "serve-site") << command.word;
    }
}
