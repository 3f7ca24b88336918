// Runs the real `welmora` executable: which arguments start a command, "--dump", exit statuses.
#include "cli/cli.hpp"
#include "kit/support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using welmora::testing::TempDir;

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The program runs in its own temporary home, so nothing it might create lands in the user's.
class Welmora {
public:
    Outcome run(const std::vector<std::string>& args) const {
        welmora::process::Options options;
        options.workingDirectory = dir_.path();
        options.environment = {"HOME=" + (dir_ / "home").string(), "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                               "XDG_DOCUMENTS_DIR=" + (dir_ / "documents").string(),
                               "XDG_DATA_HOME=" + (dir_ / "data").string()};
        auto result = welmora::process::run(WELMORA_EXE, args, options);
        return {result.exitCode, result.output, result.errorOutput};
    }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

}  // namespace

TEST(Dispatch, ArgumentsThatAreNoCommandStartTheApplication) {
    Welmora welmora;
    Outcome window = welmora.run({});
    const std::vector<std::vector<std::string>> cases = {
        {"--dump"}, {"Serve"}, {"SERVE"}, {"serve2"}, {"--help"}, {"notes/a.md"}, {"-serve"}, {""},
    };
    for (const auto& args : cases) {
        Outcome run = welmora.run(args);
        EXPECT_EQ(run.status, window.status) << args[0];
        EXPECT_EQ(run.out, window.out) << args[0];
        EXPECT_EQ(run.err, window.err) << args[0];
        EXPECT_EQ(run.err.find("not available yet"), std::string::npos) << args[0];
    }
}

TEST(Dispatch, CommandsNotAvailableYetAreUsageErrors) {
    Welmora welmora;
    for (const auto& command : welmora::WelmoraCLI::commands()) {
        if (command.handler) continue;
        std::string word(command.word);
        Outcome run = welmora.run({word, "vault", "--port", "1"});
        EXPECT_EQ(run.status, 2) << word;
        EXPECT_EQ(run.out, "") << word;
        EXPECT_EQ(run.err, "welmora: " + word + " is not available yet\n");
    }
}
