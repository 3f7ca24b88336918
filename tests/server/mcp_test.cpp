// The MCP endpoint over a real vault: methods and their errors, the tool list, each tool's
// arguments and results, scope and folder-allowlist refusals; then POST /mcp over a real server
// on 127.0.0.1 with its key, Origin, body and notification answers.
#include "server/mcp.hpp"

#include "server/http_server.hpp"
#include "server/rest_router.hpp"

#include "support/fine_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/undeletable.hpp"
#include "support/local_server.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

namespace fs = std::filesystem;
using nlohmann::json;
using welmora::testing::TempDir;
using welmora::testing::Undeletable;

namespace welmora {
namespace {

const APIIdentity readWriteIdentity{"default", {APIScope::read, APIScope::write}, {}};
const APIIdentity readOnly{"reader", {APIScope::read}, {}};
const APIIdentity writeOnly{"writer", {APIScope::write}, {}};
const APIIdentity projectsOnly{"projects", {APIScope::read, APIScope::write}, {"Projects"}};

struct ToolOutcome {
    bool isError;
    std::string text;
};

class MCPTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path vault = dir / "vault";
    std::shared_ptr<EditCoordinator> coordinator = std::make_shared<EditCoordinator>(100);
    std::unique_ptr<VaultService> service;

    void SetUp() override {
        write("Projects/a.md", "---\ntitle: A\ntags: [work]\n---\nSee [[b]] and [[Nowhere]].\n");
        write("Projects/sub/c.md", "c mentions the Secret here");
        write("Secret.md", "secret");
        write("b.md", "---\ntags: [work/deep]\n---\nbody with alpha\n");
        write("NaN.md", "---\nratio: .nan\n---\n");
        for (int i = 0; i < 6; ++i) write("many/n" + std::to_string(i) + ".md", "n");
        service = std::make_unique<VaultService>(vault, coordinator);
    }
    void write(const std::string& rel, std::string_view text) { dir.write("vault/" + rel, text); }
    std::string read(const std::string& rel) { return dir.read("vault/" + rel); }
    bool exists(const std::string& rel) { return fs::exists(vault / rel); }

    // The response to a request with id 1, as JSON; null for no response.
    json call(const std::string& method, const std::string& params = "", const APIIdentity& identity = readWriteIdentity) {
        JSONRPCRequest request{"2.0", JSONRPCID(1), method, std::nullopt};
        if (!params.empty()) request.params = JSONValue::parse(params);
        std::optional<JSONRPCResponse> response = MCP::handle(request, *service, identity);
        return response ? response->toJSON() : json(nullptr);
    }
    ToolOutcome tool(const std::string& name, const std::string& arguments = "", const APIIdentity& identity = readWriteIdentity) {
        json params = {{"name", name}};
        if (!arguments.empty()) params["arguments"] = json::parse(arguments);
        json response = call("tools/call", params.dump(), identity);
        const json& result = response.at("result");
        EXPECT_EQ(result.size(), 2u);
        EXPECT_EQ(result.at("content").size(), 1u);
        EXPECT_EQ(result.at("content")[0].at("type"), "text");
        return {result.at("isError").get<bool>(), result.at("content")[0].at("text").get<std::string>()};
    }
    // A successful tool's record.
    json record(const std::string& name, const std::string& arguments = "", const APIIdentity& identity = readWriteIdentity) {
        ToolOutcome outcome = tool(name, arguments, identity);
        EXPECT_FALSE(outcome.isError) << name << " " << arguments << ": " << outcome.text;
        return outcome.isError ? json(nullptr) : json::parse(outcome.text);
    }
};

TEST_F(MCPTest, NotificationsAreNotAnsweredAndRunNothing) {
    for (const std::string method : {"initialize", "ping", "tools/list", "tools/call", "no/such"}) {
        for (const char* id : {"", R"("id":null,)"}) {
            std::string body = std::string(R"({"jsonrpc":"2.0",)") + id + R"("method":")" + method +
                               R"(","params":{"name":"write_note","arguments":{"path":"new.md","content":"x"}}})";
            EXPECT_FALSE(MCP::handle(JSONRPCRequest::decode(body), *service, readWriteIdentity)) << body;
        }
    }
    EXPECT_FALSE(exists("new.md"));
}

TEST_F(MCPTest, InitializeEchoesTheClientsVersion) {
    struct Case {
        std::string params;
        std::string version;
    };
    const Case cases[] = {
        {R"({"protocolVersion":"2024-11-05","capabilities":{}})", "2024-11-05"},
        {R"({"protocolVersion":""})", ""},
        {R"({"protocolVersion":20250618})", "2025-06-18"},
        {R"({})", "2025-06-18"},
        {R"(["2024-11-05"])", "2025-06-18"},
        {"", "2025-06-18"},
    };
    for (const Case& c : cases) {
        json response = call("initialize", c.params);
        EXPECT_EQ(response["id"], 1);
        EXPECT_EQ(response["result"], (json{{"protocolVersion", c.version},
                                            {"capabilities", {{"tools", json::object()}}},
                                            {"serverInfo", {{"name", "Welmora"}, {"version", "0.1.0"}}}}))
            << c.params;
    }
    EXPECT_EQ(call("ping")["result"], json::object());
}

TEST_F(MCPTest, MalformedCallsGetJSONRPCErrors) {
    struct Case {
        std::string method;
        std::string params;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"tools/call", "", -32602, "Invalid params"},
        {"tools/call", "{}", -32602, "Invalid params"},
        {"tools/call", R"([{"name":"read_note"}])", -32602, "Invalid params"},
        {"tools/call", R"({"name":5})", -32602, "Invalid params"},
        {"tools/call", R"({"arguments":{"path":"b.md"}})", -32602, "Invalid params"},
        {"tools/List", "", -32601, "Method not found"},
        {"Ping", "", -32601, "Method not found"},
        {"resources/list", "", -32601, "Method not found"},
        {"", "", -32601, "Method not found"},
    };
    for (const Case& c : cases) {
        json response = call(c.method, c.params);
        EXPECT_EQ(response, (json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", c.code}, {"message", c.message}}}}))
            << c.method << " " << c.params;
    }
}

TEST_F(MCPTest, ListsAllFourteenToolsToAnyKey) {
    const std::vector<std::string> reads = {"get_vault_info", "list_notes", "read_note", "list_backlinks", "list_outgoing_links",
                                            "search", "list_tags", "notes_by_tag", "lint", "suggest_links"};
    const std::vector<std::string> writes = {"write_note", "patch_section", "delete_note", "move_note"};
    json tools = call("tools/list", "", readOnly)["result"]["tools"];
    ASSERT_EQ(tools.size(), 14u);
    ASSERT_EQ(MCP::tools.size(), 14u);
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const json& entry = tools[i];
        bool isRead = i < reads.size();
        const std::string& name = isRead ? reads[i] : writes[i - reads.size()];
        SCOPED_TRACE(name);
        EXPECT_EQ(entry["name"], name);
        EXPECT_EQ(MCP::tools[i].scope, isRead ? APIScope::read : APIScope::write);
        EXPECT_EQ(entry.size(), 3u);
        EXPECT_FALSE(entry["description"].get<std::string>().empty());
        EXPECT_EQ(entry["inputSchema"]["type"], "object");
        EXPECT_TRUE(entry["inputSchema"]["properties"].is_object());
    }
    // The required lists tell the model which arguments it must give.
    auto required = [&](std::size_t i) { return tools[i]["inputSchema"].value("required", json::array()); };
    EXPECT_EQ(required(1), json::array());
    EXPECT_EQ(required(5), json::array({"query"}));
    EXPECT_EQ(required(11), json::array({"path", "target_type", "target", "op", "content"}));
    EXPECT_EQ(required(13), json::array({"from", "to"}));
    EXPECT_EQ(tools[7]["description"], R"(Notes carrying a tag, or any nested descendant (e.g. "project" includes "project/web"). Paginated.)");
    EXPECT_EQ(tools[9]["description"], "Unlinked mentions in a note \xE2\x80\x94 other notes' names that appear as plain text but aren't "
                                       "[[linked]] yet. Candidates to confirm + link.");
    EXPECT_EQ(tools[10]["inputSchema"]["properties"]["mode"],
              (json{{"type", "string"}, {"enum", {"create", "overwrite", "append", "prepend"}}, {"default", "overwrite"}}));
}

TEST_F(MCPTest, ToolRefusalsAreToolErrors) {
    struct Case {
        std::string name;
        std::string arguments;
        const APIIdentity& identity;
        std::string text;
    };
    const Case cases[] = {
        {"no_such_tool", "", readWriteIdentity, "Unknown tool: no_such_tool"},
        {"Read_Note", R"({"path":"b.md"})", readWriteIdentity, "Unknown tool: Read_Note"},
        {"write_note", R"({"path":"new.md","content":"x"})", readOnly, "Permission denied: 'write_note' requires 'write' scope"},
        {"delete_note", R"({"path":"b.md","confirm":true})", readOnly, "Permission denied: 'delete_note' requires 'write' scope"},
        {"read_note", R"({"path":"b.md"})", writeOnly, "Permission denied: 'read_note' requires 'read' scope"},
        {"lint", "", writeOnly, "Permission denied: 'lint' requires 'read' scope"},
        {"read_note", "", readWriteIdentity, "Missing required argument: path"},
        {"read_note", R"({"path":""})", readWriteIdentity, "Missing required argument: path"},
        {"read_note", R"({"path":7})", readWriteIdentity, "Missing required argument: path"},
        {"list_backlinks", "[]", readWriteIdentity, "Missing required argument: path"},
        {"notes_by_tag", R"({"tag":null})", readWriteIdentity, "Missing required argument: tag"},
        {"patch_section", R"({"path":"b.md"})", readWriteIdentity, "Missing required argument: target_type"},
        {"patch_section", R"({"op":"append"})", readWriteIdentity, "Missing required argument: path"},
        {"patch_section", R"(["b.md","heading","x","append"])", readWriteIdentity, "Missing required argument: path"},
        {"move_note", R"({"to":"x.md"})", readWriteIdentity, "Missing required argument: from"},
        {"move_note", R"({"from":"b.md"})", readWriteIdentity, "Missing required argument: to"},
        {"read_note", R"({"path":"missing.md"})", readWriteIdentity, "Note not found"},
        {"read_note", R"({"path":"../outside.md"})", readWriteIdentity, "Invalid path"},
        {"write_note", R"({"path":"b.md","mode":"create"})", readWriteIdentity, "Note already exists"},
        {"write_note", R"({"path":"picture.png"})", readWriteIdentity, "Not a Markdown file"},
        {"delete_note", R"({"path":"b.md","confirm":"true"})", readWriteIdentity, "confirm=true is required"},
        {"delete_note", R"({"path":"b.md","confirm":1})", readWriteIdentity, "confirm=true is required"},
        {"patch_section", R"({"path":"b.md","target_type":"heading","target":"Nowhere","op":"append"})", readWriteIdentity,
         "Patch target not found"},
        {"patch_section", R"({"path":"b.md","target_type":"paragraph","target":"x","op":"append"})", readWriteIdentity,
         "Unsupported operation"},
        // What stands there is no note file, or the name could never be linked: as over REST.
        {"read_note", R"({"path":"Projects"})", readWriteIdentity, "Invalid path"},
        {"list_outgoing_links", R"({"path":"."})", readWriteIdentity, "Invalid path"},
        {"move_note", R"({"from":"b.md","to":"C# tips.md","update_links":false})", readWriteIdentity,
         "Invalid path: \"C# tips\" cannot be a note's name, since no wikilink could reach it (a name may not hold \"#\", \"|\", "
         "\"[[\", \"]]\" or a line break, end in \"]\", or be only spaces)"},
        {"write_note", R"({"path":"b.md/inner.md"})", readWriteIdentity, "Invalid path: b.md is a file, so nothing can be made inside it"},
    };
    const std::string before = read("b.md");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.arguments);
        ToolOutcome outcome = tool(c.name, c.arguments, c.identity);
        EXPECT_TRUE(outcome.isError);
        EXPECT_EQ(outcome.text, c.text);
    }
    EXPECT_FALSE(exists("new.md"));
    EXPECT_FALSE(exists("picture.png"));
    EXPECT_EQ(read("b.md"), before);
    EXPECT_TRUE(coordinator->recentEdits(10).empty());
}

TEST_F(MCPTest, ReadToolsReturnTheirRecordsWithSortedKeys) {
    ToolOutcome note = tool("read_note", R"({"path":"Projects/a.md"})");
    ASSERT_FALSE(note.isError) << note.text;
    // Compact, keys ascending ("content" before "path"), "/" as itself.
    EXPECT_EQ(note.text, json::parse(note.text).dump());
    EXPECT_LT(note.text.find(R"("content":)"), note.text.find(R"("path":)"));
    EXPECT_NE(note.text.find(R"("path":"Projects/a.md")"), std::string::npos);
    EXPECT_EQ(json::parse(note.text)["frontmatter"]["title"], "A");
    // A number JSON cannot hold keeps the text YAML writes for it.
    EXPECT_EQ(record("read_note", R"({"path":"NaN.md"})")["frontmatter"], (json{{"ratio", ".nan"}}));

    json info = record("get_vault_info", R"({"ignored":true})");
    EXPECT_EQ(info["root"], fs::canonical(vault).string());
    EXPECT_EQ(info["noteCount"], 11);
    EXPECT_EQ(record("list_backlinks", R"({"path":"b.md"})")["items"][0]["sourcePath"], "Projects/a.md");
    EXPECT_EQ(record("list_outgoing_links", R"({"path":"Projects/a.md"})")["total"], 2);
    EXPECT_EQ(record("list_tags")["items"][0], (json{{"count", 1}, {"tag", "work"}}));
    EXPECT_EQ(record("notes_by_tag", R"({"tag":"work"})")["total"], 2);
    EXPECT_EQ(record("notes_by_tag", R"({"tag":"work","limit":1})")["items"].size(), 1u);
    json lint = record("lint", "[]");
    EXPECT_EQ(lint["offset"], 0);
    EXPECT_EQ(lint["total"], lint["items"].size());
    EXPECT_EQ(lint["limit"], lint["total"]);
    EXPECT_EQ(record("suggest_links", R"({"path":"Projects/sub/c.md"})")["items"][0]["targetPath"], "Secret.md");
    EXPECT_EQ(record("search", R"({"query":"alpha"})")["items"][0]["path"], "b.md");
    EXPECT_EQ(record("search")["total"], 0);  // no query searches for the empty text
}

// A note read through MCP is the record the JSON tree writer writes, byte for byte, and the
// REST answer's bytes.
TEST_F(MCPTest, ReadNoteGivesTheRecordAsTheTreeWriterWritesIt) {
    for (const char* path : {"Projects/a.md", "b.md", "NaN.md"}) {
        SCOPED_TRACE(path);
        const ToolOutcome note = tool("read_note", std::string(R"({"path":")") + path + "\"}");
        ASSERT_FALSE(note.isError) << note.text;
        std::string throughTree;
        try {
            throughTree = WelmoraRequestContext::encode(json(service->readNote(path)));
        } catch (const JSONWriteError&) {
            throughTree = "{}";
        }
        EXPECT_EQ(note.text, throughTree);
        EXPECT_EQ(note.text, *service->readNoteAnswer(path));
    }
}

TEST_F(MCPTest, ListNotesReadsItsArgumentsLeniently) {
    struct Case {
        std::string arguments;
        std::size_t items;
        std::int64_t offset;
    };
    const Case cases[] = {
        {"", 11, 0},
        {"[]", 11, 0},
        {R"({"path":"many"})", 6, 0},
        {R"({"path":"Projects","recursive":false})", 1, 0},
        {R"({"path":"Projects","recursive":"false"})", 2, 0},
        {R"({"path":"Projects","recursive":0})", 2, 0},
        {R"({"path":"many","offset":"5"})", 1, 5},
        {R"({"path":"many","offset":2.7})", 4, 2},
        {R"({"path":"many","offset":true})", 6, 0},
        {R"({"path":"many","offset":1e30})", 6, 0},
        {R"({"path":"many","limit":2})", 2, 0},
        {R"({"path":"many","limit":"x"})", 6, 0},
    };
    for (const Case& c : cases) {
        json page = record("list_notes", c.arguments);
        EXPECT_EQ(page["items"].size(), c.items) << c.arguments;
        EXPECT_EQ(page["offset"], c.offset) << c.arguments;
    }
}

TEST_F(MCPTest, WriteNoteModesAndJournal) {
    struct Case {
        std::string arguments;
        std::string file;  // the note afterwards
    };
    const Case cases[] = {
        {R"({"path":"w.md","content":"one","mode":"create"})", "one"},
        {R"({"path":"w.md","content":"+two","mode":"APPEND"})", "one+two"},
        {R"({"path":"w.md","content":"zero+","mode":"Prepend"})", "zero+one+two"},
        {R"({"path":"w.md","content":"merged","mode":"merge"})", "merged"},
        {R"({"path":"w.md","content":"numbered","mode":3})", "numbered"},
        {R"({"path":"w.md","content":"plain"})", "plain"},
        {R"({"path":"w.md","mode":"append"})", "plain"},
        {R"({"path":"w.md"})", ""},
    };
    for (const Case& c : cases) {
        json note = record("write_note", c.arguments);
        EXPECT_EQ(note["path"], "w.md") << c.arguments;
        EXPECT_EQ(note["content"], c.file) << c.arguments;
        EXPECT_EQ(read("w.md"), c.file) << c.arguments;
    }
    // Journaled under the endpoint's own label, whatever the key's label.
    std::vector<AgentEdit> edits = coordinator->recentEdits(100);
    ASSERT_EQ(edits.size(), std::size(cases));
    for (const AgentEdit& edit : edits) EXPECT_EQ(edit.agentLabel, "agent");
    EXPECT_EQ(edits.back().before, std::nullopt);
    EXPECT_EQ(edits.front().after, "");
}

TEST_F(MCPTest, PatchDeleteAndMoveTools) {
    write("p.md", "# Tasks\n- one\n");
    write("links.md", "[[p]] and [[Secret]]\n");
    service->reindex();

    json patched = record("patch_section", R"({"path":"p.md","target_type":"HEADING","target":"Tasks","op":"append","content":"- two"})");
    EXPECT_EQ(patched["content"], "# Tasks\n- one\n- two\n");
    EXPECT_EQ(read("p.md"), "# Tasks\n- one\n- two\n");

    // Links are updated unless asked not to; the flag reads JSON booleans only.
    EXPECT_EQ(record("move_note", R"({"from":"p.md","to":"q.md"})"),
              (json{{"from", "p.md"}, {"to", "q.md"}, {"updatedLinks", 1}, {"linksNotUpdated", json::array()}}));
    EXPECT_EQ(read("links.md"), "[[q]] and [[Secret]]\n");
    EXPECT_EQ(record("move_note", R"({"from":"q.md","to":"r.md","update_links":"false"})")["updatedLinks"], 1);
    EXPECT_EQ(record("move_note", R"({"from":"Secret.md","to":"Hidden.md","update_links":false})")["updatedLinks"], 0);
    EXPECT_EQ(read("links.md"), "[[r]] and [[Secret]]\n");

    EXPECT_EQ(record("delete_note", R"({"path":"r.md","confirm":true})"), (json{{"path", "r.md"}, {"trashedTo", ".trash/r.md"}}));
    EXPECT_TRUE(exists(".trash/r.md"));
    EXPECT_EQ(record("delete_note", R"({"path":"Hidden.md","confirm":true,"hard":true})"), (json{{"path", "Hidden.md"}}));
    EXPECT_FALSE(exists("Hidden.md"));

    // Patch and deletes are journaled as "agent"; moves are not journaled.
    std::vector<AgentEdit> edits = coordinator->recentEdits(100);
    ASSERT_EQ(edits.size(), 3u);
    for (const AgentEdit& edit : edits) EXPECT_EQ(edit.agentLabel, "agent");
}

// A write or patch whose record cannot be made once the note is written (memory ran out) is a
// tool result that says the note was written, not a tool error: the change stands.
TEST_F(MCPTest, AChangeWhoseRecordCannotBeMadeIsAnsweredAsWritten) {
    service->makingWrittenRecordForTests = [] { throw std::bad_alloc(); };
    const json written = record("write_note", R"({"path":"new.md","content":"zebra\n"})");
    EXPECT_EQ(written, (json{{"path", "new.md"},
                             {"written", true},
                             {"message", "new.md was written, but its record could not be made (std::bad_alloc); read the note to see it"}}));
    EXPECT_EQ(record("patch_section", R"({"path":"b.md","target_type":"frontmatter","target":"title","op":"replace","content":"B"})")["written"],
              true);
    EXPECT_EQ(read("new.md"), "zebra\n");
    EXPECT_EQ(read("b.md"), "---\ntags: [work/deep]\ntitle: B\n---\nbody with alpha\n");
    EXPECT_EQ(coordinator->recentEdits(10).size(), 2u);
}

// A linking note that cannot be written is named: its link to the old name dangles.
TEST_F(MCPTest, AMoveNamesTheNotesWhoseLinksItCouldNotUpdate) {
    write("r.md", "r\n");
    write("links.md", "[[r]] and [[Secret]]\n");
    // Held unchangeable, alone in its folder should the folder's write right be what holds it.
    const std::string stuck = "held/stuck.md";
    write(stuck, "[[r]] here\n");
    Undeletable held(vault / stuck);
    if (!held.held()) GTEST_SKIP() << "no note can be held unchangeable here: " << held.whyNot();
    service->reindex();
    json moved = record("move_note", R"({"from":"r.md","to":"s.md"})");
    EXPECT_EQ(moved["updatedLinks"], 1);
    EXPECT_EQ(moved["linksNotUpdated"], json::array({stuck}));
    EXPECT_EQ(read(stuck), "[[r]] here\n");
    EXPECT_EQ(read("links.md"), "[[s]] and [[Secret]]\n");
    EXPECT_EQ(record("move_note", R"({"from":"s.md","to":"r.md"})")["linksNotUpdated"], json::array());
}

TEST_F(MCPTest, NotesTheUserIsEditingAreRefused) {
    coordinator->lock("b.md");
    const std::string before = read("b.md");
    const std::string calls[][2] = {
        {"write_note", R"({"path":"b.md","content":"x"})"},
        {"patch_section", R"({"path":"/b.md","target_type":"frontmatter","target":"k","op":"replace","content":"v"})"},
        {"delete_note", R"({"path":"b.md","confirm":true})"},
        {"move_note", R"({"from":"b.md","to":"c.md"})"},
    };
    for (const auto& [name, arguments] : calls) {
        ToolOutcome outcome = tool(name, arguments);
        EXPECT_TRUE(outcome.isError) << name;
        EXPECT_EQ(outcome.text, "File is being edited by the user; try again later") << name;
    }
    EXPECT_EQ(read("b.md"), before);
}

TEST_F(MCPTest, FolderAllowlistLimitsEveryToolThatNamesANote) {
    struct Case {
        std::string name;
        std::string arguments;
        bool admitted;
    };
    const Case cases[] = {
        {"read_note", R"({"path":"Projects/a.md"})", true},
        {"read_note", R"({"path":"/Projects/a.md"})", true},
        {"read_note", R"({"path":"Secret.md"})", false},
        {"read_note", R"({"path":"Projects/../Secret.md"})", false},
        {"read_note", R"({"path":"ProjectsX/a.md"})", false},
        {"read_note", R"({"path":"projects/a.md"})", false},
        {"read_note", R"({"path":"../outside.md"})", false},
        {"list_backlinks", R"({"path":"b.md"})", false},
        {"list_outgoing_links", R"({"path":"Secret.md"})", false},
        {"suggest_links", R"({"path":"Secret.md"})", false},
        {"suggest_links", R"({"path":"Projects/sub/c.md"})", true},
        {"write_note", R"({"path":"Secret.md","content":"overwritten"})", false},
        {"write_note", R"({"path":"Projects/new.md","content":"allowed"})", true},
        {"patch_section", R"({"path":"Secret.md","target_type":"frontmatter","target":"k","op":"replace","content":"v"})", false},
        {"delete_note", R"({"path":"Secret.md","confirm":true,"hard":true})", false},
        {"move_note", R"({"from":"Projects/a.md","to":"Stolen.md"})", false},
        {"move_note", R"({"from":"Secret.md","to":"Projects/Secret.md"})", false},
        {"move_note", R"({"from":"Projects/sub/c.md","to":"Projects/c.md"})", true},
        // Lists and searches are not limited, as on the REST side.
        {"list_notes", R"({"path":"many"})", true},
        {"search", R"({"query":"secret"})", true},
        {"notes_by_tag", R"({"tag":"work"})", true},
        {"lint", "", true},
        {"get_vault_info", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.arguments);
        ToolOutcome outcome = tool(c.name, c.arguments, projectsOnly);
        if (c.admitted) {
            EXPECT_FALSE(outcome.isError) << outcome.text;
        } else {
            EXPECT_TRUE(outcome.isError);
            EXPECT_EQ(outcome.text, "Path outside key's folder allowlist");
        }
    }
    EXPECT_EQ(read("Secret.md"), "secret");
    EXPECT_TRUE(exists("Projects/a.md"));
    EXPECT_FALSE(exists("Stolen.md"));
    EXPECT_FALSE(exists("Projects/Secret.md"));
    // The slash form of an entry admits the same paths.
    const APIIdentity slash{"projects", {APIScope::read}, {"Projects/"}};
    EXPECT_FALSE(tool("read_note", R"({"path":"Projects/a.md"})", slash).isError);
    EXPECT_EQ(tool("read_note", R"({"path":"Secret.md"})", slash).text, "Path outside key's folder allowlist");
}

// A tool's text (a whole note's record, for read_note) goes into its result moved, never copied.
TEST(MCPToolResult, TakesTheTextWithoutCopyingIt) {
    std::string text(1 << 20, 'x');
    const char* const bytes = text.data();
    const JSONValue result = MCP::toolResult(std::move(text));
    const JSONValue* item = &(*result.member("content")->array())[0];
    EXPECT_EQ(item->member("text")->string()->data(), bytes);
    EXPECT_EQ(*item->member("type")->string(), "text");
    ASSERT_NE(result.member("isError")->boolean(), nullptr);
    EXPECT_FALSE(*result.member("isError")->boolean());
}

TEST_F(MCPTest, ANoteReadSharesTheServicesKeptAnswerInTheSameBytes) {
    // A note the cache keeps (its file settled) and one just written (not kept), with ids of
    // both kinds: the answer is handle()'s response byte for byte; a kept note's text is one
    // string that every reader shares with the service, not a copy per answer.
    const testing::FineClock fine;
    write("Big note.md", R"(---
title: "Quote \" and \\ slash"
---
# Über [[b]]
	tab, a line separator   and "quotes" \ <tags>
)" + std::string(3000, 'x'));
    const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(5);
    fs::last_write_time(vault / "Big note.md", past);
    fs::last_write_time(vault / "b.md", past);
    // Their change times too are let pass before they are read, so that the cache trusts them.
    testing::letTheClockTick();
    service->update({"Big note.md", "b.md"});
    write("fresh.md", "just written");
    service->update({"fresh.md"});
    struct Case {
        const char* path;
        JSONRPCID id;
        bool shared;
    };
    const Case cases[] = {{"Big note.md", JSONRPCID(7), true}, {"b.md", JSONRPCID("a \"quoted\" id"), true}, {"fresh.md", JSONRPCID(-3), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const json params = {{"name", "read_note"}, {"arguments", {{"path", c.path}}}};
        const JSONRPCRequest request{"2.0", c.id, "tools/call", JSONValue::parse(params.dump())};
        const std::optional<HTTPResponse> first = MCP::answer(request, *service, readWriteIdentity);
        const std::optional<HTTPResponse> second = MCP::answer(request, *service, readWriteIdentity);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->contentType, "application/json");
        EXPECT_EQ(first->wholeBody(), MCP::handle(request, *service, readWriteIdentity)->encode());
        EXPECT_EQ(second->wholeBody(), first->wholeBody());
        if (c.shared) {
            ASSERT_TRUE(first->sharedBody);
            EXPECT_EQ(first->sharedBody, second->sharedBody);  // one string, not two copies
            EXPECT_EQ(json::parse(*first->sharedBody), *service->readNoteAnswer(c.path));
        }
    }
    // Refusals and failures are handle()'s, as tool errors.
    for (const std::string arguments : {R"({"path":"Missing.md"})", R"({"path":"../x.md"})", R"({})"}) {
        const json params = {{"name", "read_note"}, {"arguments", json::parse(arguments)}};
        const JSONRPCRequest request{"2.0", JSONRPCID(1), "tools/call", JSONValue::parse(params.dump())};
        EXPECT_EQ(MCP::answer(request, *service, readWriteIdentity)->wholeBody(), MCP::handle(request, *service, readWriteIdentity)->encode());
        EXPECT_EQ(MCP::answer(request, *service, projectsOnly)->wholeBody(), MCP::handle(request, *service, projectsOnly)->encode());
        EXPECT_EQ(MCP::answer(request, *service, writeOnly)->wholeBody(), MCP::handle(request, *service, writeOnly)->encode());
    }
    const JSONRPCRequest notification{"2.0", std::nullopt, "tools/call", JSONValue::parse(R"({"name":"read_note","arguments":{"path":"b.md"}})")};
    EXPECT_FALSE(MCP::answer(notification, *service, readWriteIdentity));
}

TEST(MCPDescribe, EachServiceFailureHasItsText) {
    using Kind = VaultServiceError::Kind;
    const std::pair<Kind, const char*> cases[] = {
        {Kind::userEditing, "File is being edited by the user; try again later"},
        {Kind::invalidPath, "Invalid path"},
        {Kind::notFound, "Note not found"},
        {Kind::alreadyExists, "Note already exists"},
        {Kind::notMarkdown, "Not a Markdown file"},
        {Kind::confirmationRequired, "confirm=true is required"},
        {Kind::targetNotFound, "Patch target not found"},
        {Kind::unsupported, "Unsupported operation"},
    };
    for (const auto& [kind, text] : cases) EXPECT_EQ(MCP::describe(VaultServiceError(kind, Date{})), text);
    EXPECT_EQ(MCP::describe(IOError("Permission denied: /vault/a.md")), "Permission denied: /vault/a.md");
}

TEST(MCPOrigin, OnlyLoopbackOriginsAreAccepted) {
    const std::pair<const char*, bool> cases[] = {
        {"http://localhost", true},
        {"http://localhost:3000", true},
        {"https://LOCALHOST:8443", true},
        {"HTTP://127.0.0.1", true},
        {"http://127.0.0.1:65535", true},
        {"http://127.255.3.4", true},
        {"http://[::1]", true},
        {"http://[::1]:6274", true},
        {"", false},
        {"null", false},
        {"http://example.com", false},
        {"http://localhost.example.com", false},
        {"http://localhost.", false},
        {"http://127.0.0.1.example.com", false},
        {"http://128.0.0.1", false},
        {"http://10.0.0.1", false},
        {"http://0.0.0.0", false},
        {"http://127.0.0", false},
        {"http://127.0.0.256", false},
        {"http://127.0.0.1:", false},
        {"http://127.0.0.1:65536", false},
        {"http://127.0.0.1:80:80", false},
        {"http://localhost/", false},
        {"http://user@localhost", false},
        {"http://evil.com@localhost", false},
        {"http://[::2]", false},
        {"http://[::1", false},
        {"ftp://localhost", false},
        {"file://", false},
        {"localhost", false},
        {"http://localhost:+80", false},
    };
    for (const auto& [origin, allowed] : cases) EXPECT_EQ(MCP::isLoopbackOrigin(origin), allowed) << origin;
}

// POST /mcp over a real server.
class MCPRoute : public ::testing::Test {
protected:
    TempDir dir;
    std::shared_ptr<VaultService> service;
    WelmoraHTTPServer server;

    void SetUp() override {
        dir.write("vault/Projects/a.md", "in projects");
        dir.write("vault/Secret.md", "secret");
        service = std::make_shared<VaultService>(dir / "vault");
        std::vector<APIKey> keys = {
            {"all", "default", {APIScope::read, APIScope::write}, {}},
            {"reader", "reader", {APIScope::read}, {}},
            {"projects", "projects", {APIScope::read, APIScope::write}, {"Projects"}},
        };
        Router router = WelmoraRouterBuilder::make(service, Authenticator::bearer(keys));
        server.start(WelmoraRouterBuilder::handler(router), "127.0.0.1", 0, WelmoraRouterBuilder::serverOptions(router));
    }

    httplib::Result post(const std::string& body, const std::string& key = "all", httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", *server.port());
        welmora::testing::patient(client);
        if (!key.empty()) headers.emplace("Authorization", "Bearer " + key);
        return client.Post("/mcp", headers, body, "application/json");
    }
    static std::string toolCall(const std::string& name, const json& arguments) {
        return json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}}.dump();
    }
};

TEST_F(MCPRoute, AnswersRequestsNotificationsAndUnreadableBodies) {
    const std::string invalid = R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
    struct Case {
        std::string body;
        int status;
        std::string answer;  // the exact body
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200, R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", 200, R"({"id":"7","jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":-1,"method":"nope"})", 200, R"({"error":{"code":-32601,"message":"Method not found"},"id":-1,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 202, ""},
        {"{", 200, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"", 200, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        // JSON that is no valid request: nothing of it runs, not even a readable id is echoed.
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 200, invalid},
        {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", 200, invalid},
        {R"({"jsonrpc":"2.0","id":[7],"method":"ping"})", 200, invalid},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", 200, invalid},
        {R"({"jsonrpc":null,"id":7,"method":"ping"})", 200, invalid},
        {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", 200, invalid},
        {R"({"jsonrpc":"2.0","id":7})", 200, invalid},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 200, invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto result = post(c.body);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body, c.answer);
        EXPECT_EQ(result->get_header_value("Content-Type"), c.status == 200 ? "application/json" : "");
        EXPECT_EQ(result->get_header_value("Content-Length"), std::to_string(c.answer.size()));
    }
}

TEST_F(MCPRoute, InitializeListAndCallOverHTTP) {
    json init = json::parse(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})")->body);
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(json::parse(post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "reader")->body)["result"]["tools"].size(), 14u);

    auto written = post(toolCall("write_note", {{"path", "dir/new.md"}, {"content", "made/here"}}));
    ASSERT_EQ(written->status, 200);
    EXPECT_EQ(written->body.find("\\/"), std::string::npos);  // "/" is never escaped
    json result = json::parse(written->body)["result"];
    EXPECT_EQ(result["isError"], false);
    EXPECT_EQ(json::parse(result["content"][0]["text"].get<std::string>())["content"], "made/here");
    EXPECT_EQ(dir.read("vault/dir/new.md"), "made/here");

    json read = json::parse(post(toolCall("read_note", {{"path", "dir/new.md"}}), "reader")->body);
    EXPECT_EQ(read["id"], 3);
    EXPECT_EQ(read["result"]["isError"], false);

    json refused = json::parse(post(toolCall("write_note", {{"path", "x.md"}}), "reader")->body)["result"];
    EXPECT_EQ(refused["isError"], true);
    EXPECT_EQ(refused["content"][0]["text"], "Permission denied: 'write_note' requires 'write' scope");

    json outside = json::parse(post(toolCall("read_note", {{"path", "Secret.md"}}), "projects")->body)["result"];
    EXPECT_EQ(outside["content"][0]["text"], "Path outside key's folder allowlist");
}

TEST_F(MCPRoute, RefusesWithoutKeyForeignOriginsAndOversizedBodies) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    for (const std::string key : {"", "wrong"}) {
        auto refused = post(ping, key);
        EXPECT_EQ(refused->status, 401);
        EXPECT_EQ(refused->body, R"({"error":{"message":"Missing or invalid API key"}})");
    }
    // The Origin is judged first: a page elsewhere learns nothing, not even whether its key is good.
    for (const std::string key : {"all", ""}) {
        for (const std::string origin : {"http://evil.example", "null", "http://localhost.evil.example:8080"}) {
            SCOPED_TRACE(key + " " + origin);
            auto refused = post(ping, key, {{"Origin", origin}});
            EXPECT_EQ(refused->status, 403);
            EXPECT_EQ(refused->body, R"({"error":{"message":"Origin not allowed"}})");
        }
    }
    for (const std::string origin : {"http://localhost:6274", "http://127.0.0.1", "http://[::1]:3000"}) {
        EXPECT_EQ(post(ping, "all", {{"Origin", origin}})->status, 200) << origin;
    }
    // Every Origin field is judged, not only the first.
    EXPECT_EQ(post(ping, "all", {{"Origin", "http://localhost"}, {"Origin", "http://evil.example"}})->status, 403);

    // Bodies up to 4 MiB are read; one byte more is refused by the transport.
    std::string padded = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":""}})";
    padded.insert(padded.size() - 3, std::string(4 * 1024 * 1024 - padded.size(), ' '));
    ASSERT_EQ(padded.size(), 4u * 1024 * 1024);
    EXPECT_EQ(post(padded)->status, 200);
    auto tooLarge = post(padded + " ");
    EXPECT_EQ(tooLarge->status, 413);
    EXPECT_EQ(tooLarge->body, "");

    httplib::Client client("127.0.0.1", *server.port());

    welmora::testing::patient(client);
    EXPECT_EQ(client.Get("/mcp", {{"Authorization", "Bearer all"}})->status, 405);
}

TEST_F(MCPRoute, ARefusalOnTheHeadIsAnsweredBeforeTheBodyIsSentOrContinued) {
    // Each head announces a body just under the limit and never sends it: the refusal is
    // answered on the head alone, with its JSON, and no "100 Continue" comes before it.
    struct Case {
        const char* name;
        std::string fields;
        int status;
        std::string body;
    };
    const std::string length = "Content-Length: " + std::to_string(4 * 1024 * 1024 - 64) + "\r\n";
    const Case cases[] = {
        {"no key", length, 401, R"({"error":{"message":"Missing or invalid API key"}})"},
        {"no key, asking to continue", "Expect: 100-continue\r\n" + length, 401, R"({"error":{"message":"Missing or invalid API key"}})"},
        {"a foreign Origin", "Authorization: Bearer all\r\nOrigin: http://evil.example\r\n" + length, 403,
         R"({"error":{"message":"Origin not allowed"}})"},
        {"chunked without a key", "Transfer-Encoding: chunked\r\n", 401, R"({"error":{"message":"Missing or invalid API key"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = welmora::testing::answerWhileSending(*server.port(), "POST /mcp HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n");
        const auto answer = welmora::testing::firstAnswer(raw);
        EXPECT_EQ(answer.status, c.status) << raw;
        EXPECT_EQ(answer.body, c.body);
    }
    // A REST write names its own limit, 2 MiB: a longer body is refused on its head too, and a
    // key without the write scope is refused before its body is read.
    const std::string put = "PUT /api/v1/notes/Projects/b.md HTTP/1.1\r\nHost: x\r\n";
    EXPECT_EQ(welmora::testing::firstAnswer(welmora::testing::answerWhileSending(
                  *server.port(), put + "Authorization: Bearer all\r\nContent-Length: " + std::to_string(2 * 1024 * 1024 + 1) + "\r\n\r\n"))
                  .status,
              413);
    EXPECT_EQ(welmora::testing::firstAnswer(
                  welmora::testing::answerWhileSending(*server.port(), put + "Authorization: Bearer reader\r\nContent-Length: 100000\r\n\r\n"))
                  .status,
              403);
    EXPECT_FALSE(std::filesystem::exists(dir / "vault/Projects/b.md"));
}

}  // namespace
}  // namespace welmora
