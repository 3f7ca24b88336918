// Notes whose frontmatter is not YAML, through the command line and the server: each renders the
// note without its frontmatter or reports it, and nothing ends the program (the thumbnailer's
// tests take the same notes). An optimized build
// once ended on the first of these (an exception that never reached its catch), so this table
// runs against the optimized programs too.
#include "support/broken_frontmatter.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/welmora_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace fs = std::filesystem;
using welmora::testing::BackgroundWelmora;
using welmora::testing::TempDir;

namespace {

using welmora::testing::brokenFrontmatterNotes;

// `welmora serve` on the vault, once it listens (on a port that was free a moment before, tried
// again on another when some other process took it first).
std::unique_ptr<BackgroundWelmora> startServe(const fs::path& vault, const fs::path& home, int& port) {
    return welmora::testing::startListening({"serve", vault.string()}, home, {"WELMORA_API_KEY=k"}, port);
}

class BrokenFrontmatter : public ::testing::Test {
protected:
    TempDir dir;
    fs::path vault = dir / "vault";

    void SetUp() override {
        fs::create_directories(vault);
        for (const auto& note : brokenFrontmatterNotes()) writeNote(vault / (std::string(note.name) + ".md"), note.text);
        dir.write("vault/index.md", "# Index\n\nSee [[unclosed-list]].\n");
    }
    static void writeNote(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string readFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(BrokenFrontmatter, DumpRendersTheBodyOrReportsTheNote) {
    for (const auto& note : brokenFrontmatterNotes()) {
        SCOPED_TRACE(note.name);
        const auto result = welmora::testing::runWelmora({"--dump", (vault / (std::string(note.name) + ".md")).string()}, dir / "home");
        if (note.utf8) {
            EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
            EXPECT_NE(result.output.find("body text"), std::string::npos);
        } else {
            EXPECT_EQ(result.exitCode, 1);
            EXPECT_NE(result.errorOutput.find("cannot read"), std::string::npos) << result.errorOutput;
        }
    }
}

TEST_F(BrokenFrontmatter, LintAndPublishGoThroughTheWholeVault) {
    const auto lint = welmora::testing::runWelmora({"lint", vault.string()}, dir / "home");
    EXPECT_EQ(lint.exitCode, 0) << lint.errorOutput;
    EXPECT_NE(lint.output.find("unclosed-list.md"), std::string::npos) << lint.output;

    const fs::path site = dir / "site";
    const auto publish = welmora::testing::runWelmora({"publish", vault.string(), "--out", site.string(), "--all"}, dir / "home");
    ASSERT_EQ(publish.exitCode, 0) << publish.errorOutput;
    for (const auto& note : brokenFrontmatterNotes()) {
        if (!note.utf8) continue;
        SCOPED_TRACE(note.name);
        EXPECT_NE(readFile(site / (std::string(note.name) + ".html")).find("body text"), std::string::npos);
    }
}

TEST_F(BrokenFrontmatter, TheServerStartsOnThemAndStaysUpWhenAgentsWriteThem) {
    int port = 0;
    auto started = startServe(vault, dir / "home", port);
    BackgroundWelmora& serve = *started;
    ASSERT_TRUE(serve.waitForListener(port)) << serve.errorOutput();
    const auto request = [&](const std::string& method, const std::string& target, const std::string& body = "") {
        std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k\r\n";
        if (!body.empty() || method != "GET")
            bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        bytes += "Connection: close\r\n\r\n" + body;
        return welmora::testing::firstAnswer(welmora::testing::roundTrip(port, bytes));
    };
    ASSERT_EQ(request("GET", "/health").status, 200) << serve.errorOutput();

    for (const auto& note : brokenFrontmatterNotes()) {
        SCOPED_TRACE(note.name);
        const std::string path = std::string(note.name) + ".md";
        // Read as it was on disk at the start.
        const auto read = request("GET", "/api/v1/notes/" + path);
        if (note.utf8) {
            EXPECT_EQ(read.status, 200) << read.body;
            EXPECT_NE(read.body.find("body text"), std::string::npos);
        } else {
            EXPECT_GE(read.status, 400);
            EXPECT_NE(read.body.find("not UTF-8"), std::string::npos) << read.body;
        }
        if (!note.utf8) continue;  // JSON carries text only
        // Written by an agent under a new name, over REST and over MCP, then read back.
        const auto put = request("PUT", "/api/v1/notes/put-" + path, nlohmann::json{{"content", note.text}}.dump());
        EXPECT_EQ(put.status, 200) << put.body;
        const nlohmann::json call = {{"jsonrpc", "2.0"},
                                     {"id", 1},
                                     {"method", "tools/call"},
                                     {"params", {{"name", "write_note"}, {"arguments", {{"path", "mcp-" + path}, {"content", note.text}}}}}};
        const auto mcp = request("POST", "/mcp", call.dump());
        EXPECT_EQ(mcp.status, 200) << mcp.body;
        EXPECT_NE(mcp.body.find("\"isError\":false"), std::string::npos) << mcp.body;
        EXPECT_EQ(request("GET", "/api/v1/notes/mcp-" + path).status, 200);
        EXPECT_EQ(request("GET", "/api/v1/search?q=body").status, 200);
    }
    EXPECT_EQ(request("GET", "/health").status, 200);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0) << serve.errorOutput();

    // A restart on the vault the agents left starts and answers.
    int again = 0;
    auto restart = startServe(vault, dir / "home2", again);
    BackgroundWelmora& restarted = *restart;
    ASSERT_TRUE(restarted.waitForListener(again)) << restarted.errorOutput();
    welmora::testing::Answer answer;
    answer = welmora::testing::firstAnswer(welmora::testing::roundTrip(
        again, "GET /api/v1/notes/put-tab-indent.md HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(answer.status, 200) << restarted.errorOutput();
    restarted.signal(SIGTERM);
    EXPECT_EQ(restarted.wait(), 0) << restarted.errorOutput();
}

}  // namespace
