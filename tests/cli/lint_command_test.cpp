// "welmora lint" run as a program: the report format, its exit statuses, and tag suggestions
// from a fake model service on 127.0.0.1 chosen through the environment.
#include "kit/support/process.hpp"
#include "support/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using nlohmann::json;
using welmora::testing::FakeModelServer;
using welmora::testing::TempDir;
namespace process = welmora::process;

namespace {

const std::string kPlainVault = std::string(WELMORA_FIXTURES_DIR) + "/lint/plain";

const std::string kPlainReport =
    "WARNING  unresolved-link [a.md]: Unresolved link [[Missing]]\n"
    "WARNING  unresolved-link [a.md]: Unresolved link [[photo.png]]\n"
    "WARNING  tag-typo: #projet (\u00d71) looks like a typo of #project (\u00d73) \u2014 Rename #projet \u2192 #project?\n"
    "INFO  orphan-note [c.md]: No links in or out \u2014 consider linking it from somewhere\n"
    "INFO  orphan-note [e.md]: No links in or out \u2014 consider linking it from somewhere\n"
    "INFO  orphan-note [notes/index.md]: No links in or out \u2014 consider linking it from somewhere\n"
    "INFO  orphan-tag: #abc is used by only one note\n"
    "INFO  orphan-tag: #abd is used by only one note\n"
    "INFO  untagged-note [f.md]: No tags\n"
    "INFO  untagged-note [notes/index.md]: No tags\n"
    "\n"
    "10 issue(s): 3 warning(s), 7 info.\n";

const std::string kNoProvider =
    "--suggest needs an AI provider key (e.g. ANTHROPIC_API_KEY / OPENAI_API_KEY / GEMINI_API_KEY, or configure one "
    "in Settings)\n";

// Runs welmora with a clean configuration: no keys, no stored settings, no Secret Service; with a
// model, the Anthropic provider is pointed at it.
// Entries of `extra` ("NAME=value") replace those of the same name.
process::Result runWelmora(const std::vector<std::string>& args, const FakeModelServer* model = nullptr,
                           std::optional<std::filesystem::path> cwd = std::nullopt,
                           const std::vector<std::string>& extra = {}) {
    static const TempDir home;
    std::vector<std::string> env{
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "WELMORA_LLM_PROVIDER=anthropic",
        "OPENAI_API_KEY=", "GEMINI_API_KEY=", "GOOGLE_API_KEY=",
        "ANTHROPIC_API_KEY=" + std::string(model ? "test-key" : ""),
        "WELMORA_ANTHROPIC_BASE_URL=" + (model ? model->url() : std::string("http://127.0.0.1:1")),
    };
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> all{"lint"};
    all.insert(all.end(), args.begin(), args.end());
    return welmora::testing::runWelmora(all, home.path(), env, std::move(cwd));
}

// The user text of a Messages request.
std::string userText(const welmora::testing::RecordedRequest& request) {
    return request.parsedBody()["messages"][0]["content"];
}

}  // namespace

TEST(LintCommand, PrintsTheReportWarningsFirst) {
    auto result = runWelmora({kPlainVault});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, kPlainReport);
    EXPECT_EQ(result.errorOutput, "");

    // The working directory is the vault when none is given.
    auto here = runWelmora({}, nullptr, kPlainVault);
    EXPECT_EQ(here.exitCode, 0);
    EXPECT_EQ(here.output, kPlainReport);
}

TEST(LintCommand, CleanVaultsAndFailures) {
    TempDir dir;
    dir.write("a.md", "[[b]] #t");
    dir.write("b.md", "[[a]] #t");
    auto clean = runWelmora({dir.path().string(), "--suggest"});
    EXPECT_EQ(clean.exitCode, 0);
    EXPECT_EQ(clean.output, "No issues found.\n");
    EXPECT_EQ(clean.errorOutput, "");

    // Only an unresolved link: no note to suggest tags for, so no provider is needed.
    dir.write("b.md", "[[a]] [[x]] #t");
    auto linksOnly = runWelmora({dir.path().string(), "--suggest"});
    EXPECT_EQ(linksOnly.exitCode, 0);
    EXPECT_EQ(linksOnly.output, "WARNING  unresolved-link [b.md]: Unresolved link [[x]]\n\n1 issue(s): 1 warning(s), 0 info.\n");
    EXPECT_EQ(linksOnly.errorOutput, "");

    auto missing = runWelmora({(dir / "absent").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.output, "");
    EXPECT_EQ(missing.errorOutput, "lint failed: no folder at " + (dir / "absent").string() + "\n");

    auto usage = runWelmora({dir.path().string(), "--sugest"});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(usage.output, "");
    EXPECT_EQ(usage.errorOutput, "usage: welmora lint [vault] [--suggest]\n");

    // Suggestions asked for without a provider: the report still comes, then the reason, status 1.
    auto noProvider = runWelmora({kPlainVault, "--suggest"});
    EXPECT_EQ(noProvider.exitCode, 1);
    EXPECT_EQ(noProvider.output, kPlainReport);
    EXPECT_EQ(noProvider.errorOutput, kNoProvider);
}

TEST(LintCommand, SuggestsTagsThroughTheConfiguredProvider) {
    FakeModelServer model({
        FakeModelServer::anthropicAnswer({{"tags", {"Text", "#plain"}}, {"rationale", "About text."}}),
        FakeModelServer::anthropicFailure(),  // notes/index.md: no suggestion
    });
    auto result = runWelmora({kPlainVault, "--suggest"}, &model);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, kPlainReport +
                                 "\nSuggested tags (review before applying):\n"
                                 "  [f.md] \u2192 #plain #text  \u2014 About text.\n");
    EXPECT_EQ(result.errorOutput, "");
    auto requests = model.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(userText(requests[0]), "Note title: f\n\nPlain text.\n");
    EXPECT_EQ(userText(requests[1]), "Note title: index\n\nNot the root index.\n");

    // Every call failed: standard error says why there is no answer.
    FakeModelServer failing({FakeModelServer::anthropicFailure(503)});
    auto none = runWelmora({kPlainVault, "--suggest"}, &failing);
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.output, kPlainReport + "\nNo tag suggestions.\n");
    EXPECT_EQ(none.errorOutput,
              "--suggest got no answer: all 2 calls to the AI provider failed. Last error: Anthropic API error 503: "
              "overloaded\n");

    // Answers without usable tags are no failure.
    FakeModelServer empty({FakeModelServer::anthropicAnswer({{"tags", json::array()}})});
    auto nothing = runWelmora({kPlainVault, "--suggest"}, &empty);
    EXPECT_EQ(nothing.output, kPlainReport + "\nNo tag suggestions.\n");
    EXPECT_EQ(nothing.errorOutput, "");
}

TEST(LintCommand, SaysWhyTheProviderWasNotAsked) {
    // A key is not sent over plain http to a public address: the reason is named.
    auto publicHTTP = runWelmora({kPlainVault, "--suggest"}, nullptr, std::nullopt,
                                 {"ANTHROPIC_API_KEY=sk-test", "WELMORA_ANTHROPIC_BASE_URL=http://203.0.113.7:8080"});
    EXPECT_EQ(publicHTTP.exitCode, 0);
    EXPECT_EQ(publicHTTP.output, kPlainReport + "\nNo tag suggestions.\n");
    EXPECT_EQ(publicHTTP.errorOutput,
              "--suggest got no answer: all 2 calls to the AI provider failed. Last error: The API key was not sent: "
              "203.0.113.7 is addressed over plain http and is not on this machine or a private network. Use an "
              "https address.\n");

    // A base address without its scheme is an error naming the setting; nothing is sent anywhere.
    auto noScheme = runWelmora({kPlainVault, "--suggest"}, nullptr, std::nullopt,
                               {"WELMORA_LLM_PROVIDER=openAICompatible", "WELMORA_LLM_BASE_URL=192.168.1.50:11434/v1",
                                "OPENAI_API_KEY=sk-test"});
    EXPECT_EQ(noScheme.exitCode, 1);
    EXPECT_EQ(noScheme.output, kPlainReport);
    EXPECT_EQ(noScheme.errorOutput,
              "--suggest cannot reach the AI provider: The OpenAI-compatible base address in WELMORA_LLM_BASE_URL is "
              "not a full http or https address. Write it with its scheme, such as http://192.168.1.50:11434/v1.\n");
}

TEST(LintCommand, AtMostTwentyFiveModelCalls) {
    TempDir dir;
    for (int i = 0; i < 30; ++i) dir.write("n" + std::to_string(i) + ".md", "Untagged.");
    FakeModelServer model({FakeModelServer::anthropicAnswer({{"tags", {"t"}}})});
    auto result = runWelmora({dir.path().string(), "--suggest"}, &model);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(model.requests().size(), 25u);
    EXPECT_NE(result.output.find("  [n0.md] \u2192 #t\n"), std::string::npos);
    EXPECT_NE(result.output.find("  [n24.md] \u2192 #t\n"), std::string::npos);  // the 25th in natural order
    EXPECT_EQ(result.output.find("  [n25.md] \u2192"), std::string::npos);
}
