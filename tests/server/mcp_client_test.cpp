// The official MCP TypeScript client (tests/mcp_client, installed by scripts/install-mcp-client)
// against POST /mcp of a real server on 127.0.0.1: it connects over Streamable HTTP with the
// bearer key, lists the tools and calls a read and a write tool, as an agent would.
#include "server/http_server.hpp"
#include "server/rest_router.hpp"

#include "kit/support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>

namespace fs = std::filesystem;
using nlohmann::json;
using welmora::testing::TempDir;

namespace welmora {
namespace {

TEST(MCPClient, OfficialClientListsAndCallsTools) {
    const fs::path client = fs::path(WELMORA_SOURCE_DIR) / "tests" / "mcp_client";
    const std::optional<fs::path> node = process::findInPath("node");
    if (!node || !fs::exists(client / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json")) {
        // `make test` installs the client first; in CI its absence is a failure, not a skip.
        if (std::getenv("CI")) FAIL() << "node or the MCP client packages are missing; run scripts/install-mcp-client";
        GTEST_SKIP() << "node or the MCP client packages are missing; run scripts/install-mcp-client";
    }

    TempDir dir;
    dir.write("vault/Projects/a.md", "---\ntags: [work]\n---\nread by the client\n");
    auto service = std::make_shared<VaultService>(dir / "vault");
    Router router = WelmoraRouterBuilder::make(service, Authenticator::bearer({{"client-key", "default", {APIScope::read, APIScope::write}, {}}}));
    WelmoraHTTPServer server;
    server.start([router](const HTTPRequest& request) { return router.handle(request); }, "127.0.0.1", 0);

    // The time-out only keeps a hung client from stalling the suite.
    process::Result run = process::run(*node, {(client / "client.mjs").string(), *server.baseURL() + "/mcp", "client-key", "Projects/a.md", "dir/new.md"},
                                       {.workingDirectory = client, .timeout = std::chrono::minutes(2)});
    ASSERT_TRUE(run.succeeded()) << "exit " << run.exitCode << "\n" << run.errorOutput << run.output;
    const json report = json::parse(run.output);

    EXPECT_EQ(report["server"], (json{{"name", "Welmora"}, {"version", "0.1.0"}}));
    EXPECT_EQ(report["tools"], (json{"get_vault_info", "list_notes", "read_note", "list_backlinks", "list_outgoing_links", "search",
                                     "list_tags", "notes_by_tag", "lint", "suggest_links", "write_note", "patch_section", "delete_note",
                                     "move_note"}));

    const json& read = report["read"];
    EXPECT_EQ(read["isError"], false);
    const json note = json::parse(read["content"][0]["text"].get<std::string>());
    EXPECT_EQ(note["content"], "---\ntags: [work]\n---\nread by the client\n");
    EXPECT_EQ(note["tags"], json::array({"work"}));

    const json& written = report["written"];
    EXPECT_EQ(written["isError"], false);
    EXPECT_EQ(json::parse(written["content"][0]["text"].get<std::string>())["path"], "dir/new.md");
    EXPECT_EQ(dir.read("vault/dir/new.md"), "written by the client");

    EXPECT_EQ(report["refused"], (json{{"content", {{{"type", "text"}, {"text", "Unknown tool: no_such_tool"}}}}, {"isError", true}}));
}

}  // namespace
}  // namespace welmora
