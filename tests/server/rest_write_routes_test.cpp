// The REST write routes over a real server on 127.0.0.1 with an edit journal: writes, deletes,
// patches, moves, reverts and reviews, their statuses and texts, the user-editing conflict, the
// body limit, the checks that come before a body is read, and writers that wait for the write lock.
#include "server/http_server.hpp"
#include "server/rest_router.hpp"

#include "kit/support/text.hpp"
#include "support/local_server.hpp"
#include "support/raw_http.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "support/undeletable.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <tuple>
#include <thread>

namespace fs = std::filesystem;
using welmora::testing::TempDir;
using welmora::testing::Undeletable;

namespace welmora {
namespace {

// Waits (at most a minute) until `holds` is true.
bool eventually(const std::function<bool()>& holds) {
    // 1200 tries 50 ms apart make up the minute, with one last check after the loop.
    for (int i = 0; i < 1200; ++i) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return holds();
}

// `path` as a request target's path: every byte but letters, digits, "-", ".", "_", "~" and "/"
// percent-encoded.
std::string encodedPath(std::string_view path) {
    // Each byte is encoded on its own, so a three-byte UTF-8 character becomes three %XX groups;
    // the high nibble picks the first hex digit and the low nibble the second, so a space (0x20)
    // becomes %20.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are read as unsigned char, so std::isalnum gets a value in range and bytes of 0x80 and
    // above shift without sign extension.
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class RestWriteRoutes : public ::testing::Test {
protected:
    TempDir dir;
    fs::path vault = dir / "vault";
    // The coordinator is shared with the service, so tests can lock notes and read the journal
    // directly. Its argument bounds the journal: the concurrency test makes 800 edits and gets 200
    // back.
    std::shared_ptr<EditCoordinator> coordinator = std::make_shared<EditCoordinator>(200);
    std::shared_ptr<VaultService> service;
    WelmoraHTTPServer server;

    void SetUp() override {
        dir.write("vault/a.md", "old");
        dir.write("vault/Projects/p.md", "# Title\n\n## Part\nline\n");
        // linker.md holds two links to p, one with a heading and alias, which moves must rewrite.
        // file.md is the note that tests move or hard-delete.
        dir.write("vault/linker.md", "see [[p]] and [[p#Part|there]]\n");
        dir.write("vault/file.md", "a file");
        service = std::make_shared<VaultService>(vault, coordinator);
        std::vector<APIKey> keys = {
            {"all", "default", {APIScope::read, APIScope::write}, {}},
            {"reader", "reader", {APIScope::read}, {}},
            {"projects", "projects", {APIScope::read, APIScope::write}, {"Projects"}},
        };
        Router router = WelmoraRouterBuilder::make(service, Authenticator::bearer(keys));
        server.start(WelmoraRouterBuilder::handler(router), "127.0.0.1", 0, WelmoraRouterBuilder::serverOptions(router));
    }

    // Each call opens a fresh client with the given key.
    httplib::Result send(const std::string& method, const std::string& target, const std::string& body = "",
                         const std::string& key = "all") {
        httplib::Client client("127.0.0.1", *server.port());
        welmora::testing::patient(client);
        httplib::Headers headers{{"Authorization", "Bearer " + key}};
        if (method == "PUT") return client.Put(target.c_str(), headers, body, "application/json");
        if (method == "PATCH") return client.Patch(target.c_str(), headers, body, "application/json");
        if (method == "POST") return client.Post(target.c_str(), headers, body, "application/json");
        // DELETE sends no body, so a body passed with it is dropped. Any method not listed falls
        // to GET.
        if (method == "DELETE") return client.Delete(target.c_str(), headers);
        return client.Get(target.c_str(), headers);
    }
    static std::string errorMessage(const httplib::Result& result) {
        return nlohmann::json::parse(result->body).at("error").at("message").get<std::string>();
    }
    // Reads a file by its path relative to the vault, straight from disk rather than through the
    // server.
    std::string fileText(const std::string& rel) { return dir.read("vault/" + rel); }
};

TEST_F(RestWriteRoutes, ScopeIsCheckedBeforeTheBodyIsRead) {
    struct Row {
        std::string method, target;
    };
    // Every row is sent with malformed JSON and a read-only key. A 403 rather than a 400 shows the
    // scope check comes before parsing, and, for the malformed ids, before id validation.
    const std::vector<Row> rows = {{"PUT", "/api/v1/notes/a.md"},
                                   {"DELETE", "/api/v1/notes/a.md?confirm=true"},
                                   {"PATCH", "/api/v1/notes/a.md"},
                                   {"POST", "/api/v1/move"},
                                   {"POST", "/api/v1/agent-edits/123/revert"},
                                   {"POST", "/api/v1/agent-edits/123/review"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method + " " + row.target);
        auto refused = send(row.method, row.target, "{not json", "reader");
        EXPECT_EQ(refused->status, 403);
        EXPECT_EQ(errorMessage(refused), "Key lacks 'write' scope");
    }
    EXPECT_EQ(fileText("a.md"), "old");
}

TEST_F(RestWriteRoutes, WritesReadTheirModeAndAnswerTheNote) {
    struct Row {
        std::string body;
        std::string expected;
    };
    // The rows run in order on the same note. Append turns "old" into "old+1", prepend turns that
    // into "0-old+1", and upsert replaces the text. An unknown agent field is ignored, and a null
    // mode acts as the default, which replaces. Mode names match in any case ("Append").
    const std::vector<Row> rows = {
        {R"({"content":"+1","mode":"Append"})", "old+1"},
        {R"({"content":"0-","mode":"prepend"})", "0-old+1"},
        {R"({"content":"new","mode":"upsert"})", "new"},
        {R"({"content":"plain","agent":"ignored"})", "plain"},
        {R"({"content":"nulled","mode":null})", "nulled"},
    };
    for (const Row& row : rows) {
        auto written = send("PUT", "/api/v1/notes/a.md", row.body);
        ASSERT_EQ(written->status, 200) << row.body << written->body;
        // A write answer carries plain application/json, while the GET below carries
        // charset=utf-8; each route's exact header is pinned.
        EXPECT_EQ(written->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(nlohmann::json::parse(written->body)["content"], row.expected);
        EXPECT_EQ(fileText("a.md"), row.expected);
    }
    EXPECT_EQ(send("GET", "/api/v1/notes/a.md")->get_header_value("Content-Type"), "application/json; charset=utf-8");

    struct Refusal {
        std::string target, body;
        int status;
        std::string message;
    };
    // Decoding errors come through with the decoder's own message text. A path beneath an existing
    // file is refused with a message that names that file.
    const std::vector<Refusal> refusals = {
        {"/api/v1/notes/a.md", R"({"content":"x","mode":"create"})", 409, "Already exists"},
        {"/api/v1/notes/a.txt", R"({"content":"x"})", 400, "Not a Markdown file"},
        {"/api/v1/notes/..%2Fout.md", R"({"content":"x"})", 400, "Invalid path"},
        {"/api/v1/notes/a.md", R"({"Content":"x"})", 400, "Coding key `content` not found."},
        {"/api/v1/notes/a.md", R"({"content":"x","mode":1})", 400, "Type mismatch for `mode` key, expected `String` type."},
        {"/api/v1/notes/file.md/child.md", R"({"content":"x"})", 400, "Invalid path: file.md is a file, so nothing can be made inside it"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.target + " " + refusal.body);
        auto refused = send("PUT", refusal.target, refusal.body);
        EXPECT_EQ(refused->status, refusal.status);
        EXPECT_EQ(errorMessage(refused), refusal.message);
    }
    // An empty body fails JSON decoding, and only the message prefix is fixed. The file still
    // holds the last successful write.
    EXPECT_TRUE(send("PUT", "/api/v1/notes/a.md", "")->body.starts_with(R"({"error":{"message":"The given data was not valid input: )"));
    EXPECT_EQ(fileText("a.md"), "nulled");

    // Every successful write is journaled under the key's label.
    nlohmann::json edits = nlohmann::json::parse(send("GET", "/api/v1/agent-edits")->body);
    // The five rows each made one journal entry and the refusals none. Entries come newest first,
    // so items[0] is the last write, whose before text is "plain".
    EXPECT_EQ(edits["total"], 5);
    EXPECT_EQ(edits["items"][0]["agentLabel"], "default");
    EXPECT_EQ(edits["items"][0]["before"], "plain");
}

TEST_F(RestWriteRoutes, BodiesAreLimitedToTwoMebibytes) {
    const std::string prefix = R"({"content":")";
    const std::string suffix = R"("})";
    // The filler is shortened by the prefix and suffix lengths so the body is exactly
    // requestBodyLimit bytes; a single extra space pushes it over.
    std::string exact = prefix + std::string(WelmoraRequestContext::requestBodyLimit - prefix.size() - suffix.size(), 'x') + suffix;
    EXPECT_EQ(send("PUT", "/api/v1/notes/big.md", exact)->status, 200);
    auto over = send("PUT", "/api/v1/notes/big.md", exact + " ");
    EXPECT_EQ(over->status, 413);
    // The over-limit answer has an empty body, unlike the JSON errors. PATCH and move are limited
    // the same way.
    EXPECT_EQ(over->body, "");
    EXPECT_EQ(send("PATCH", "/api/v1/notes/big.md", exact + " ")->status, 413);
    EXPECT_EQ(send("POST", "/api/v1/move", exact + " ")->status, 413);
}

TEST_F(RestWriteRoutes, DeletesNeedConfirmation) {
    // Only confirm=true, in any case, is accepted: a missing flag, "1" and "yes" are all refused.
    for (const std::string query : {"", "?confirm=1", "?confirm=yes"}) {
        auto refused = send("DELETE", "/api/v1/notes/a.md" + query);
        EXPECT_EQ(refused->status, 400) << query;
        EXPECT_EQ(errorMessage(refused), "confirm=true is required to delete");
    }
    auto soft = send("DELETE", "/api/v1/notes/a.md?confirm=TRUE");
    ASSERT_EQ(soft->status, 200);
    EXPECT_EQ(soft->get_header_value("Content-Type"), "application/json");
    // A soft delete moves the note under .trash/ at the same relative path and reports where. A
    // hard delete reports only the path and removes the file.
    EXPECT_EQ(nlohmann::json::parse(soft->body), (nlohmann::json{{"path", "a.md"}, {"trashedTo", ".trash/a.md"}}));
    auto hard = send("DELETE", "/api/v1/notes/file.md?confirm=true&hard=true");
    EXPECT_EQ(nlohmann::json::parse(hard->body), (nlohmann::json{{"path", "file.md"}}));
    EXPECT_FALSE(fs::exists(vault / "file.md"));
    EXPECT_EQ(errorMessage(send("DELETE", "/api/v1/notes/missing.md?confirm=true")), "Note not found");
}

TEST_F(RestWriteRoutes, PatchesAndTheirRefusals) {
    // Target type, op and heading text are matched ignoring case: HEADING, Append and "part" find
    // "## Part". The content is added at the end of that section with a newline.
    auto patched = send("PATCH", "/api/v1/notes/Projects/p.md", R"({"targetType":"HEADING","target":"part","op":"Append","content":"more"})");
    ASSERT_EQ(patched->status, 200) << patched->body;
    EXPECT_EQ(fileText("Projects/p.md"), "# Title\n\n## Part\nline\nmore\n");
    struct Row {
        std::string body;
        int status;
        std::string message;
    };
    // An unknown heading is 404, an unsupported op or target type is 422, and a missing content
    // field is 400. None of them changes the note.
    const std::vector<Row> rows = {
        {R"({"targetType":"heading","target":"Nowhere","op":"append","content":"x"})", 404, "Patch target not found"},
        {R"({"targetType":"heading","target":"Part","op":"upsert","content":"x"})", 422, "Unsupported patch target/operation"},
        {R"({"targetType":"frontmatter","target":"k","op":"append","content":"x"})", 422, "Unsupported patch target/operation"},
        {R"({"targetType":"heading","target":"Part","op":"append"})", 400, "Coding key `content` not found."},
    };
    for (const Row& row : rows) {
        auto refused = send("PATCH", "/api/v1/notes/Projects/p.md", row.body);
        EXPECT_EQ(refused->status, row.status) << row.body;
        EXPECT_EQ(errorMessage(refused), row.message);
    }
    EXPECT_EQ(fileText("Projects/p.md"), "# Title\n\n## Part\nline\nmore\n");
}

// A write or patch whose record cannot be made once the note is written (memory ran out) is
// answered as made, 200 with what was written and where, never as a failure: the change stands
// and is journaled.
TEST_F(RestWriteRoutes, AChangeWhoseRecordCannotBeMadeIsAnsweredAsWritten) {
    // The hook is called where the answer record is built, after the change is on disk; the thrown
    // exception's text appears in the message.
    service->makingWrittenRecordForTests = [] { throw std::bad_alloc(); };
    const std::vector<std::tuple<std::string, std::string, std::string>> changes = {
        {"PUT", "new.md", R"({"content":"zebra\n"})"},
        {"PATCH", "Projects/p.md", R"({"targetType":"heading","target":"Part","op":"append","content":"more"})"},
    };
    for (const auto& [method, path, body] : changes) {
        SCOPED_TRACE(method);
        auto answer = send(method, "/api/v1/notes/" + path, body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200) << answer->body;
        EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
        const nlohmann::json said = nlohmann::json::parse(answer->body);
        EXPECT_EQ(said.at("path"), path);
        EXPECT_EQ(said.at("written"), true);
        EXPECT_EQ(said.at("message"), path + " was written, but its record could not be made (std::bad_alloc); read the note to see it");
    }
    EXPECT_EQ(fileText("new.md"), "zebra\n");
    EXPECT_EQ(fileText("Projects/p.md"), "# Title\n\n## Part\nline\nmore\n");
    // Both changes reached the journal, although their answers were the fallback form.
    EXPECT_EQ(coordinator->recentEdits(10).size(), 2u);
}

TEST_F(RestWriteRoutes, MovesRewriteLinksUnlessAskedNot) {
    auto moved = send("POST", "/api/v1/move", R"({"from":"Projects/p.md","to":"Projects/q.md"})");
    ASSERT_EQ(moved->status, 200) << moved->body;
    // updatedLinks counts links, not notes: the one linking note holds two links to p. Both keep
    // their heading and alias.
    EXPECT_EQ(nlohmann::json::parse(moved->body), (nlohmann::json{{"from", "Projects/p.md"},
                                                                   {"to", "Projects/q.md"},
                                                                   {"updatedLinks", 2},
                                                                   {"linksNotUpdated", nlohmann::json::array()}}));
    EXPECT_EQ(fileText("linker.md"), "see [[q]] and [[q#Part|there]]\n");
    // With updateLinks false the note still moves, but linker.md keeps [[q]], which no longer
    // resolves.
    auto kept = send("POST", "/api/v1/move", R"({"from":"Projects/q.md","to":"Projects/r.md","updateLinks":false})");
    EXPECT_EQ(nlohmann::json::parse(kept->body)["updatedLinks"], 0);
    EXPECT_EQ(fileText("linker.md"), "see [[q]] and [[q#Part|there]]\n");
    // updateLinks must be a JSON boolean; the string "yes" is refused by the decoder.
    EXPECT_EQ(errorMessage(send("POST", "/api/v1/move", R"({"from":"a.md","to":"b.md","updateLinks":"yes"})")),
              "Type mismatch for `updateLinks` key, expected `Bool` type.");

    // The allowlist is tested on both paths: a move out of the allowed folder moves nothing.
    auto outside = send("POST", "/api/v1/move", R"({"from":"Projects/r.md","to":"r.md"})", "projects");
    EXPECT_EQ(outside->status, 403);
    EXPECT_EQ(errorMessage(outside), "Path outside key's folder allowlist");
    EXPECT_TRUE(fs::exists(vault / "Projects/r.md"));
}

// A linking note whose links cannot be rewritten is named in the answer, beside the count of the
// links that were: the move stands, and the agent learns which link now dangles.
TEST_F(RestWriteRoutes, AMoveNamesTheNotesWhoseLinksItCouldNotUpdate) {
    // A note held unchangeable (alone in its folder, should the folder's write right be what
    // holds it): it reads, but no write of it can succeed.
    const std::string stuck = "held/stuck.md";
    // stuck.md is written after SetUp built the index, so reindex below is needed for the service
    // to count its link to p.
    dir.write("vault/" + stuck, "[[p]] here\n");
    Undeletable held(vault / stuck);
    // Skips rather than fails where the hold cannot be made, reporting why.
    if (!held.held()) GTEST_SKIP() << "no note can be held unchangeable here: " << held.whyNot();
    service->reindex();
    auto moved = send("POST", "/api/v1/move", R"({"from":"Projects/p.md","to":"Projects/q.md"})");
    ASSERT_EQ(moved->status, 200) << moved->body;
    const nlohmann::json answer = nlohmann::json::parse(moved->body);
    // updatedLinks stays 2, from linker.md alone, while stuck.md is named and left unchanged.
    EXPECT_EQ(answer["updatedLinks"], 2);
    EXPECT_EQ(answer["linksNotUpdated"], nlohmann::json::array({stuck}));
    EXPECT_EQ(fileText(stuck), "[[p]] here\n");
    EXPECT_EQ(fileText("linker.md"), "see [[q]] and [[q#Part|there]]\n");
}

// Notes named as long as a file name may be (a web page's long title, some eighty CJK
// characters) are written like any other, and a move rewrites the links in them and moves them.
TEST_F(RestWriteRoutes, NotesWithNamesAsLongAsFileNamesMayBeAreWrittenAndMoved) {
    std::string cjk;
    // 83 copies of a three-byte character plus ".md" make 252 bytes, and 247 "n" plus ".md" make
    // 250, close to the common 255-byte limit on one file-name component.
    for (int i = 0; i < 83; ++i) cjk += "\u8a18";  // three bytes each
    const std::vector<std::string> names = {std::string(247, 'n') + ".md", cjk + ".md"};
    ASSERT_EQ(names[0].size(), 250u);
    ASSERT_EQ(names[1].size(), 252u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        // encodedPath percent-encodes each byte of the name, and the answer's path comes back
        // decoded to the name as given.
        auto created = send("PUT", "/api/v1/notes/" + encodedPath(name), R"({"content":"see [[p]]\n","mode":"create"})");
        ASSERT_EQ(created->status, 200) << created->body;
        EXPECT_EQ(nlohmann::json::parse(created->body)["path"], name);
        auto appended = send("PUT", "/api/v1/notes/" + encodedPath(name), R"({"content":"more\n","mode":"append"})");
        ASSERT_EQ(appended->status, 200) << appended->body;
        EXPECT_EQ(fileText(name), "see [[p]]\nmore\n");
    }

    auto moved = send("POST", "/api/v1/move", R"({"from":"Projects/p.md","to":"Projects/q.md"})");
    ASSERT_EQ(moved->status, 200) << moved->body;
    const nlohmann::json answer = nlohmann::json::parse(moved->body);
    // The 4 links are the two in linker.md plus one in each long-named note.
    EXPECT_EQ(answer["updatedLinks"], 4);
    EXPECT_EQ(answer["linksNotUpdated"], nlohmann::json::array());
    for (const std::string& name : names) {
        EXPECT_EQ(fileText(name), "see [[q]]\nmore\n") << name.size();
        // The move into Projects/ lengthens the path but not the file name, so the name's length
        // is unchanged.
        auto away = send("POST", "/api/v1/move", nlohmann::json{{"from", name}, {"to", "Projects/" + name}}.dump());
        ASSERT_EQ(away->status, 200) << away->body;
        EXPECT_EQ(fileText("Projects/" + name), "see [[q]]\nmore\n");
        EXPECT_FALSE(fs::exists(vault / name));
    }
    // Nothing is left beside them.
    std::vector<std::string> left;
    // Any entry anywhere under the vault whose name starts with a dot fails the check.
    for (const auto& entry : fs::recursive_directory_iterator(vault)) {
        if (entry.path().filename().string().front() == '.') left.push_back(entry.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "hidden files left in the vault";
}

TEST_F(RestWriteRoutes, ANoteTheUserEditsIsAConflict) {
    coordinator->lock("a.md");
    // The conflict body quotes the lock time as iso8601 writes it, so the expected text is built
    // from lockedSince.
    const std::string since = iso8601(*coordinator->lockedSince("a.md"));
    const std::string body = R"({"reason":"user_editing","since":")" + since + "\"}";
    std::vector<httplib::Result> answers;
    answers.push_back(send("PUT", "/api/v1/notes/a.md", R"({"content":"x"})"));
    answers.push_back(send("DELETE", "/api/v1/notes/a.md?confirm=true"));
    answers.push_back(send("PATCH", "/api/v1/notes/a.md", R"({"targetType":"frontmatter","target":"k","op":"replace","content":"v"})"));
    answers.push_back(send("POST", "/api/v1/move", R"({"from":"a.md","to":"b.md"})"));
    // All four write routes give the same conflict body with plain application/json, and none of
    // them changes the file or adds to the journal.
    for (const auto& answer : answers) {
        EXPECT_EQ(answer->status, 409);
        EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(answer->body, body);
    }
    EXPECT_EQ(fileText("a.md"), "old");
    EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/v1/agent-edits")->body)["total"], 0);
}

TEST_F(RestWriteRoutes, RevertAndReview) {
    send("PUT", "/api/v1/notes/a.md", R"({"content":"agent text"})");
    send("PUT", "/api/v1/notes/created.md", R"({"content":"new note"})");
    nlohmann::json edits = nlohmann::json::parse(send("GET", "/api/v1/agent-edits")->body);
    ASSERT_EQ(edits["total"], 2);
    // Entries come newest first, so items[0] is the creation of created.md and items[1] the
    // rewrite of a.md.
    const std::string created = edits["items"][0]["id"];
    const std::string rewritten = edits["items"][1]["id"];

    auto restored = send("POST", "/api/v1/agent-edits/" + rewritten + "/revert");
    ASSERT_EQ(restored->status, 200) << restored->body;
    EXPECT_EQ(restored->get_header_value("Content-Type"), "application/json; charset=utf-8");
    // Reverting a rewrite puts back the before text "old" and reports restored true.
    EXPECT_EQ(nlohmann::json::parse(restored->body), (nlohmann::json{{"path", "a.md"}, {"restored", true}}));
    EXPECT_EQ(fileText("a.md"), "old");
    // Reverting a creation removes the note and reports restored false.
    EXPECT_EQ(nlohmann::json::parse(send("POST", "/api/v1/agent-edits/" + created + "/revert")->body)["restored"], false);
    EXPECT_FALSE(fs::exists(vault / "created.md"));

    // A malformed id is 400 "Invalid edit id", while a well-formed unknown id answers "Note not
    // found".
    EXPECT_EQ(errorMessage(send("POST", "/api/v1/agent-edits/123/revert")), "Invalid edit id");
    EXPECT_EQ(errorMessage(send("POST", "/api/v1/agent-edits/" + UUID::random().string() + "/revert")), "Note not found");
    edits = nlohmann::json::parse(send("GET", "/api/v1/agent-edits")->body);
    // Each revert also marked its edit reviewed.
    EXPECT_EQ(edits["items"][0]["reviewed"], true);
    EXPECT_EQ(edits["items"][1]["reviewed"], true);

    send("PUT", "/api/v1/notes/a.md", R"({"content":"again"})");
    std::string latest = nlohmann::json::parse(send("GET", "/api/v1/agent-edits")->body)["items"][0]["id"];
    // review marks the named edit; the newest entry is read back to check it.
    EXPECT_EQ(send("POST", "/api/v1/agent-edits/" + latest + "/review")->status, 200);
    EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/v1/agent-edits")->body)["items"][0]["reviewed"], true);
}

TEST_F(RestWriteRoutes, EntriesThatAreNoNotesAreRefusedAlikeOnEveryRouteAndNeverWaitedOn) {
    // A folder, the vault folder itself, and a named pipe, a socket and a device standing where
    // a note is expected: every route gives the same refusal, at once (a reader never waits
    // for a pipe's writer), and no answer names a place outside the vault.
    fs::create_directories(vault / "folder.md");
    // The special entries are made under the vault; their names are added to the ones checked.
    testing::SpecialFiles special(vault);
    const std::string root = fs::canonical(vault).string();
    std::vector<std::string> entries = {"Projects", ".", "folder.md"};
    for (const std::string& name : special.names()) entries.push_back(name);

    struct Row {
        std::string method, target, body;
    };
    std::vector<Row> rows;
    for (const std::string& entry : entries) {
        // Every route that names a note is tried on each entry. PUT is tried only on .md names,
        // since a name without .md is refused as not a Markdown file, as shown above.
        for (const char* route : {"notes", "links", "backlinks", "suggest-links"}) rows.push_back({"GET", std::string("/api/v1/") + route + "/" + entry, ""});
        rows.push_back({"PATCH", "/api/v1/notes/" + entry, R"({"targetType":"heading","target":"H","op":"append","content":"x"})"});
        rows.push_back({"DELETE", "/api/v1/notes/" + entry + "?confirm=true", ""});
        rows.push_back({"POST", "/api/v1/move", nlohmann::json{{"from", entry}, {"to", "moved.md"}}.dump()});
        if (entry.ends_with(".md")) rows.push_back({"PUT", "/api/v1/notes/" + entry, R"({"content":"x","mode":"append"})"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method + " " + row.target + " " + row.body);
        int status = 0;
        std::string body;
        // Status and body are copied out of the lambda so they can be checked after finish
        // returns; a request with no answer leaves status 0.
        ASSERT_TRUE(special.finish([&] {
            auto answer = send(row.method, row.target, row.body);
            if (answer) std::tie(status, body) = std::pair(answer->status, answer->body);
        }));
        // Every row gives the identical body, so the answer does not tell what kind of entry stood
        // there.
        EXPECT_EQ(status, 400);
        EXPECT_EQ(body, R"({"error":{"message":"Invalid path"}})");
    }
    EXPECT_FALSE(fs::exists(vault / "moved.md"));
    EXPECT_TRUE(fs::is_directory(vault / "folder.md"));

    // The service goes on: a write, a listing, a reload and lint all finish.
    ASSERT_TRUE(special.finish([&] {
        EXPECT_EQ(send("PUT", "/api/v1/notes/after.md", R"({"content":"after"})")->status, 200);
        service->reindex();
        nlohmann::json listed = nlohmann::json::parse(send("GET", "/api/v1/notes")->body);
        for (const auto& item : listed["items"]) EXPECT_EQ(item["path"].get<std::string>().find("folder.md"), std::string::npos);
        // The 5 notes are the four seeded ones plus after.md; folder.md is a folder and is not
        // listed.
        EXPECT_EQ(listed["total"], 5);
        EXPECT_EQ(send("GET", "/api/v1/lint")->status, 200);
    }));

    // A failure of the file system is told in vault-relative terms.
    dir.write("vault/bad.md", std::string("\xff\xfe", 2));
    auto unreadable = send("GET", "/api/v1/notes/bad.md");
    EXPECT_EQ(unreadable->status, 500);
    EXPECT_EQ(errorMessage(unreadable), "cannot read bad.md: not UTF-8 text");
    EXPECT_EQ(unreadable->body.find(root), std::string::npos);
}

TEST_F(RestWriteRoutes, NamesNoWikilinkCanReachAreRefusedForEveryNewName) {
    // "#" starts a heading, "|" an alias: a note so named could never be linked to, and a move
    // could not rewrite the links to it. Every write that gives a name refuses them alike.
    const std::string reason = " cannot be a note's name, since no wikilink could reach it (a name may not hold \"#\", \"|\", "
                               "\"[[\", \"]]\" or a line break, end in \"]\", or be only spaces)";
    struct Row {
        std::string name;
    };
    // Each name breaks one rule: "#", "|", a last component of only spaces, "#" in a nested name,
    // and a trailing "]".
    const std::vector<Row> rows = {{"C# tips"}, {"a|b"}, {"Projects/   "}, {"Projects/x#y"}, {"odd]"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = row.name + ".md";
        // The message quotes the stem, the last component without .md: for Projects/x#y.md it is
        // x#y.
        const std::string stem = fs::path(path).stem().string();
        // The move is refused alike whether or not links would be rewritten, so the name rule
        // holds for every new name.
        for (const char* updateLinks : {"true", "false"}) {
            auto moved = send("POST", "/api/v1/move",
                              R"({"from":"Projects/p.md","to":)" + nlohmann::json(path).dump() + ",\"updateLinks\":" + updateLinks + "}");
            EXPECT_EQ(moved->status, 400);
            EXPECT_EQ(errorMessage(moved), "Invalid path: \"" + stem + "\"" + reason);
        }
        auto created = send("PUT", "/api/v1/notes/" + encodedPath(path), R"({"content":"x"})");
        EXPECT_EQ(created->status, 400);
        EXPECT_EQ(errorMessage(created), "Invalid path: \"" + stem + "\"" + reason);
        EXPECT_FALSE(fs::exists(vault / path));
    }
    // After all the refusals, p.md and linker.md are untouched, so no move started.
    EXPECT_EQ(fileText("Projects/p.md"), "# Title\n\n## Part\nline\n");
    EXPECT_EQ(fileText("linker.md"), "see [[p]] and [[p#Part|there]]\n");

    // A note that already bears such a name (made by another program) can still be written.
    dir.write("vault/Old#name.md", "old");
    // Only new names are checked: the existing Old#name.md, addressed with %23, can still be
    // appended to.
    EXPECT_EQ(send("PUT", "/api/v1/notes/Old%23name.md", R"({"content":"+","mode":"append"})")->status, 200);
    EXPECT_EQ(fileText("Old#name.md"), "old+");
}

TEST_F(RestWriteRoutes, PathsThatAreNotUTF8AreRefusedAndWriteNothing) {
    // The vault lists UTF-8 names only: a note made under another name would vanish from every
    // listing while its answer named a path that does not exist. The bytes go over the wire as
    // they are, since an HTTP client library would percent-encode them.
    auto raw = [&](const std::string& head, const std::string& body) {
        // The request is built by hand so the 0xFF and 0xFE bytes reach the server unencoded in
        // the path. Content-Length comes from the body, and Connection: close ends the exchange.
        std::string request = head + "\r\nHost: 127.0.0.1\r\nAuthorization: Bearer all\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        return welmora::testing::firstAnswer(welmora::testing::roundTrip(*server.port(), request)).status;
    };
    EXPECT_EQ(raw("PUT /api/v1/notes/sub/\xff.md HTTP/1.1", R"({"content":"x"})"), 400);
    EXPECT_EQ(raw("DELETE /api/v1/notes/\xfe.md?confirm=true HTTP/1.1", ""), 400);
    // The refused PUT made no folder "sub" on the way, and every name at the vault root is still
    // UTF-8.
    EXPECT_FALSE(fs::exists(vault / "sub"));
    for (const auto& entry : fs::directory_iterator(vault)) EXPECT_TRUE(text::isValidUTF8(entry.path().filename().string()));
    EXPECT_EQ(fileText("Projects/p.md"), "# Title\n\n## Part\nline\n");
}

TEST_F(RestWriteRoutes, NotesThatAreNotTextAreNeverChangedSoARevertLosesNothing) {
    // Writing over bytes that are not UTF-8 would leave the journal without them, and a revert
    // would then empty the file while reporting it restored: such a note is refused instead.
    const std::string bytes("\x89PNG\r\n\xff\x00 binary", 13);
    dir.write("vault/binary.md", bytes);
    const std::string message = "binary.md is not UTF-8 text; changing it here would lose what it holds";
    struct Row {
        std::string method, body;
    };
    // Replace, append, prepend and a front-matter patch are each refused with 422, the bytes stay
    // as they were, and nothing is journaled.
    const std::vector<Row> rows = {
        {"PUT", R"({"content":"text"})"},
        {"PUT", R"({"content":"text","mode":"append"})"},
        {"PUT", R"({"content":"text","mode":"prepend"})"},
        {"PATCH", R"({"targetType":"frontmatter","target":"k","op":"replace","content":"v"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method + " " + row.body);
        auto refused = send(row.method, "/api/v1/notes/binary.md", row.body);
        EXPECT_EQ(refused->status, 422);
        EXPECT_EQ(errorMessage(refused), message);
        EXPECT_EQ(fileText("binary.md"), bytes);
    }
    EXPECT_EQ(nlohmann::json::parse(send("GET", "/api/v1/agent-edits")->body)["total"], 0);
    // It can still be moved and deleted, which keep the bytes.
    EXPECT_EQ(send("POST", "/api/v1/move", R"({"from":"binary.md","to":"kept.md"})")->status, 200);
    EXPECT_EQ(fileText("kept.md"), bytes);
}

}  // namespace
}  // namespace welmora

namespace welmora {
namespace {

TEST_F(RestWriteRoutes, WritersWaitingForTheWriteLockLeaveReadsTheirThreads) {
    // A move holds the vault's write lock (stopped between its rename and its link rewrites)
    // while 80 agents each send a whole note dense in links: more writers than the server has
    // serving threads. They wait their turn without holding one, so the health check and a note
    // read are answered meanwhile; once the lock goes, every write is answered and made, in full.
    struct Scene {
        // Scene's destructor releases the held move and joins every thread. An early return from a
        // failed ASSERT therefore leaves no thread blocked in the hook and no joinable std::thread
        // whose destruction would call std::terminate.
        std::mutex mutex;
        std::condition_variable changed;
        bool moving = false;
        bool released = false;
        std::vector<std::thread> threads;
        void release() {
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            changed.notify_all();
        }
        ~Scene() {
            release();
            for (std::thread& thread : threads) thread.join();
        }
    } scene;
    // The hook runs inside the move while the write lock is held: it signals that the move has
    // arrived, then blocks until release.
    service->afterMoveRenameForTests = [&] {
        std::unique_lock lock(scene.mutex);
        scene.moving = true;
        scene.changed.notify_all();
        scene.changed.wait(lock, [&] { return scene.released; });
    };
    std::atomic<int> moved = 0;
    // The move runs on its own thread, because its request blocks in the hook until release.
    scene.threads.emplace_back([&] {
        auto result = send("POST", "/api/v1/move", R"({"from":"file.md","to":"moved.md"})");
        moved = result ? result->status : -1;
    });
    {
        std::unique_lock lock(scene.mutex);
        // Waits up to a minute for the move to reach the hook, so the writers below queue behind a
        // lock that is already held.
        ASSERT_TRUE(scene.changed.wait_for(lock, std::chrono::minutes(1), [&] { return scene.moving; }));
    }
    constexpr int writers = 80;
    const auto noteText = [](int i) {
        std::string text = "# Writer " + std::to_string(i) + "\n";
        // Each note holds 200 lines of three links: one to a, one with folder, heading and alias,
        // and one to a missing note. Its heading names the writer, so a mix-up between writers
        // shows in the content check.
        for (int link = 0; link < 200; ++link) text += "[[a]] [[Projects/p#Part|p]] [[missing " + std::to_string(link) + "]]\n";
        return text;
    };
    // std::atomic cannot be copied or moved, but vector(n) value-initializes each element in
    // place; 0 means no answer yet.
    std::vector<std::atomic<int>> statuses(writers);
    for (int i = 0; i < writers; ++i) {
        scene.threads.emplace_back([&, i] {
            auto result = send("PUT", "/api/v1/notes/writers/w" + std::to_string(i) + ".md", nlohmann::json{{"content", noteText(i)}}.dump());
            statuses[i] = result ? result->status : -1;
        });
    }
    // A deferred count of 81 means all 80 writers and the move are waiting; only then is the
    // reader's access tested.
    ASSERT_TRUE(eventually([&] { return server.deferredCount() == writers + 1; }));

    httplib::Client reader("127.0.0.1", *server.port());
    welmora::testing::patient(reader);
    auto health = reader.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "ok");
    auto note = send("GET", "/api/v1/notes/a.md");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->status, 200);
    EXPECT_EQ(nlohmann::json::parse(note->body).at("content"), "old");
    // No writer has an answer while the lock is held.
    for (const auto& status : statuses) EXPECT_EQ(status.load(), 0);

    scene.release();
    // The threads are joined here so their results can be checked; clearing the vector leaves
    // nothing for Scene's destructor to join.
    for (std::thread& thread : scene.threads) thread.join();
    scene.threads.clear();
    EXPECT_EQ(moved.load(), 200);
    for (int i = 0; i < writers; ++i) {
        EXPECT_EQ(statuses[i].load(), 200) << "writer " << i;
        EXPECT_EQ(fileText("writers/w" + std::to_string(i) + ".md"), noteText(i));
    }
    // Once the queue has drained, no request is left deferred.
    EXPECT_EQ(server.deferredCount(), 0u);
}

TEST_F(RestWriteRoutes, ConcurrentClientsLoseNoAppendAndOneCreateWins) {
    // 16 clients with 50 appends each make 800 appends to one note.
    constexpr int clients = 16;
    constexpr int appends = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", *server.port());
            welmora::testing::patient(client);
            for (int i = 0; i < appends; ++i) {
                nlohmann::json body = {{"content", "line " + std::to_string(c) + "-" + std::to_string(i) + "\n"}, {"mode", "append"}};
                auto result = client.Put("/api/v1/notes/log.md", {{"Authorization", "Bearer all"}}, body.dump(), "application/json");
                if (!result || result->status != 200) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string log = fileText("log.md");
    for (int c = 0; c < clients; ++c) {
        for (int i = 0; i < appends; ++i) {
            const std::string line = "line " + std::to_string(c) + "-" + std::to_string(i) + "\n";
            // Each line must appear exactly once: a second search starting past the first must
            // fail, so no append was lost or doubled.
            std::size_t first = log.find(line);
            ASSERT_NE(first, std::string::npos) << line;
            EXPECT_EQ(log.find(line, first + 1), std::string::npos) << line;
        }
    }
    // The journal (its newest 200 entries) is one chain: each entry starts from the text the one
    // before it left.
    std::vector<AgentEdit> edits = coordinator->recentEdits(clients * appends);
    // All 800 appends were journaled, but the journal returns only 200. Entries come newest first,
    // so each entry's before must equal the after of the older entry that follows it.
    ASSERT_EQ(edits.size(), 200u);
    for (std::size_t i = 0; i + 1 < edits.size(); ++i) EXPECT_EQ(edits[i].before, edits[i + 1].after);

    std::atomic<int> created = 0, refused = 0;
    threads.clear();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", *server.port());
            welmora::testing::patient(client);
            nlohmann::json body = {{"content", std::to_string(c)}, {"mode", "create"}};
            auto result = client.Put("/api/v1/notes/race.md", {{"Authorization", "Bearer all"}}, body.dump(), "application/json");
            if (result && result->status == 200) ++created;
            if (result && result->status == 409 && nlohmann::json::parse(result->body)["error"]["message"] == "Already exists") ++refused;
        });
    }
    for (auto& t : threads) t.join();
    // Of 16 concurrent creates of race.md, exactly one is written and the other 15 get 409
    // "Already exists".
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(refused.load(), clients - 1);
}

TEST_F(RestWriteRoutes, AWriteWhoseClientHasGoneBeforeItsTurnIsNotMade) {
    // A move holds the write lock while three PUTs of new notes wait their turn. Two clients give
    // up and close their connections (as an agent does after its own time-out, before it tries
    // again); a third closes only its sending side after its request and waits for the answer.
    // Once the queue drains, neither abandoned note exists and the third is written and answered.
    std::mutex mutex;
    std::condition_variable changed;
    bool moving = false;
    bool released = false;
    // The same hook as above: the move stops while holding the write lock until release runs.
    service->afterMoveRenameForTests = [&] {
        std::unique_lock lock(mutex);
        moving = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };
    const auto release = [&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    };
    std::thread mover([&] { send("POST", "/api/v1/move", R"({"from":"file.md","to":"moved.md"})"); });
    // Releases the hook and joins the mover on any exit, including a failed ASSERT that returns
    // early from the test.
    struct Releaser {
        std::function<void()> release;
        std::thread& mover;
        ~Releaser() {
            release();
            if (mover.joinable()) mover.join();
        }
    } releaser{release, mover};
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return moving; }));
    }
    const auto put = [&](const std::string& path) {
        const std::string body = nlohmann::json{{"content", "# " + path + "\n"}, {"mode", "create"}}.dump();
        // The request carries no Connection: close, so the connection stays open and the test
        // decides when each client closes.
        return "PUT /api/v1/notes/" + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer all\r\nContent-Type: application/json\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::vector<int> clients;
    for (const std::string path : {"gone/one.md", "gone/two.md", "kept/three.md"}) {
        clients.push_back(welmora::testing::connectTo("127.0.0.1", *server.port()));
        ASSERT_GE(clients.back(), 0);
        const std::string request = put(path);
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE, and the whole request must go out
        // in one send.
        ASSERT_EQ(::send(clients.back(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        // The move is the first deferred request, so the count reaches 2, 3 and then 4 as each
        // request queues.
        ASSERT_TRUE(eventually([&] { return server.deferredCount() == clients.size() + 1; })) << path;
    }
    ::close(clients[0]);
    ::close(clients[1]);
    ASSERT_EQ(::shutdown(clients[2], SHUT_WR), 0);
    // After two full closes and one half-close, two requests remain deferred: the move and the
    // third writer. The server has dropped the two abandoned writers before the lock is released.
    ASSERT_TRUE(eventually([&] { return server.deferredCount() == 2; }));

    release();
    mover.join();
    std::string raw;
    // Reads until responseLength reports a complete answer or the server closes; the half-closed
    // socket can still receive.
    while (!welmora::testing::responseLength(raw)) {
        char bytes[4096];
        const ssize_t got = ::recv(clients[2], bytes, sizeof bytes, 0);
        if (got <= 0) break;
        raw.append(bytes, static_cast<std::size_t>(got));
    }
    ::close(clients[2]);
    EXPECT_EQ(welmora::testing::firstAnswer(raw).status, 200) << raw;
    EXPECT_EQ(fileText("kept/three.md"), "# kept/three.md\n");
    // The abandoned notes were never made, and the moved file keeps its text.
    ASSERT_TRUE(eventually([&] { return server.deferredCount() == 0; }));
    EXPECT_FALSE(fs::exists(vault / "gone/one.md"));
    EXPECT_FALSE(fs::exists(vault / "gone/two.md"));
    EXPECT_EQ(fileText("moved.md"), "a file");
}

}  // namespace
}  // namespace welmora
