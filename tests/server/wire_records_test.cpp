/*
 * Checks the wire records in two directions. Records are turned to JSON and written by
 * WelmoraRequestContext::encode, then compared against exact expected keys, slash and date forms,
 * and the error for numbers with no JSON form. Request bodies are read by WriteNoteRequest,
 * MoveNoteRequest and PatchRequest::decode. The shared check helper compares either the fields
 * read, projected to JSON by a function for each request, or the exact RequestDecodingError text.
 * malformedBodies adds the same failing bodies to each request's own cases.
 */
#include "server/wire_records.hpp"

#include "kit/lint/lint_finding.hpp"
#include "kit/vault/mention_scanner.hpp"
#include "server/edit_coordinator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <variant>

using namespace welmora;
using nlohmann::json;

namespace {

// A whole minute in UTC, so every expected text below writes it as "2024-05-01T08:30:00Z" with no
// fraction.
const Date kRecordDate = Date{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{8} + std::chrono::minutes{30}};

// The record as the REST encoder sends it, read back for comparison regardless of key order.
template <typename Record>
json sent(const Record& record) {
    // Parsing the encoded text back and comparing JSON values checks the set of keys and their
    // values, while object key order is ignored.
    return json::parse(WelmoraRequestContext::encode(json(record)));
}

}  // namespace

// A field left unset must be a missing key, never a null: StatDTO{} must come out as {"size":0}
// alone.
TEST(WireRecords, WritesExactlyTheKeysOfEachRecord) {
    NoteDTO plain{"notes/plain.md", "plain", std::nullopt, {}, std::nullopt, "Just text.\n", {}, StatDTO{0, std::nullopt, std::nullopt}};
    NoteDTO full{"notes/full.md",
                 "full",
                 "Full",
                 {"a", "b/c"},
                 JSONValue(JSONValue::Object{{"title", "Full"}, {"tags", JSONValue::Array{"a", "b/c"}}}),
                 "---\ntitle: Full\n---\n[[x#H|y]] [[plain]]\n",
                 {LinkDTO{"x", "y", "wikilink", "H", std::nullopt}, LinkDTO{"plain", "plain", "wikilink", std::nullopt, "notes/plain.md"}},
                 StatDTO{42, kRecordDate, kRecordDate}};
    // An empty frontmatter object is still written, as "frontmatter":{}, while the plain note's
    // nullopt frontmatter leaves the key out altogether.
    NoteDTO unreadableFrontmatter{"u.md", "u", std::nullopt, {}, JSONValue(JSONValue::Object{}), "---\n- x\n---\n", {}, StatDTO{}};

    struct Case {
        const char* name;
        json written;
        const char* expected;
    };
    // Among these, the fifth MoveResultDTO argument never shows in the output. PageDTO::all sets
    // total and limit to the item count with offset 0, and the paged case keeps its negative
    // offset of -5 as given.
    const Case cases[] = {
        {"vault info", sent(VaultInfoDTO{"/home/u/Vault", 3, kRecordDate}), R"({"root":"/home/u/Vault","noteCount":3,"indexedAt":"2024-05-01T08:30:00Z"})"},
        {"stat unreadable", sent(StatDTO{}), R"({"size":0})"},
        {"stat full", sent(StatDTO{7, kRecordDate, kRecordDate}), R"({"size":7,"modified":"2024-05-01T08:30:00Z","created":"2024-05-01T08:30:00Z"})"},
        {"link unresolved", sent(LinkDTO{"Gone", "Gone", "wikilink", std::nullopt, std::nullopt}),
         R"({"target":"Gone","displayText":"Gone","kind":"wikilink"})"},
        {"link full", sent(LinkDTO{"a", "b", "wikilink", "H", "dir/a.md"}),
         R"({"target":"a","displayText":"b","kind":"wikilink","heading":"H","resolvedPath":"dir/a.md"})"},
        {"summary bare", sent(NoteSummaryDTO{"a.md", "a", std::nullopt, {}, std::nullopt, std::nullopt}), R"({"path":"a.md","name":"a","tags":[]})"},
        {"summary full", sent(NoteSummaryDTO{"d/a.md", "a", "A", {"t"}, kRecordDate, 12}),
         R"({"path":"d/a.md","name":"a","title":"A","tags":["t"],"modified":"2024-05-01T08:30:00Z","size":12})"},
        {"note without frontmatter", sent(plain),
         R"({"path":"notes/plain.md","name":"plain","tags":[],"content":"Just text.\n","outgoingLinks":[],"stat":{"size":0}})"},
        {"note with frontmatter", sent(full),
         R"({"path":"notes/full.md","name":"full","title":"Full","tags":["a","b/c"],
             "frontmatter":{"title":"Full","tags":["a","b/c"]},
             "content":"---\ntitle: Full\n---\n[[x#H|y]] [[plain]]\n",
             "outgoingLinks":[{"target":"x","displayText":"y","kind":"wikilink","heading":"H"},
                              {"target":"plain","displayText":"plain","kind":"wikilink","resolvedPath":"notes/plain.md"}],
             "stat":{"size":42,"modified":"2024-05-01T08:30:00Z","created":"2024-05-01T08:30:00Z"}})"},
        {"note with unreadable frontmatter", sent(unreadableFrontmatter),
         R"({"path":"u.md","name":"u","tags":[],"frontmatter":{},"content":"---\n- x\n---\n","outgoingLinks":[],"stat":{"size":0}})"},
        {"backlink", sent(BacklinkDTO{"s.md", "s", "t"}), R"({"sourcePath":"s.md","sourceName":"s","displayText":"t"})"},
        {"search hit", sent(SearchResultDTO{"p.md", "P", "…x…"}), R"({"path":"p.md","title":"P","snippet":"…x…"})"},
        {"tag", sent(TagDTO{"a/b", 2}), R"({"tag":"a/b","count":2})"},
        {"hard delete", sent(DeleteResultDTO{"a/b.md", std::nullopt}), R"({"path":"a/b.md"})"},
        {"soft delete", sent(DeleteResultDTO{"a/b.md", ".trash/a/b.md"}), R"({"path":"a/b.md","trashedTo":".trash/a/b.md"})"},
        {"move", sent(MoveResultDTO{"a.md", "b/a.md", 0}), R"({"from":"a.md","to":"b/a.md","updatedLinks":0,"linksNotUpdated":[]})"},
        {"move with links not updated", sent(MoveResultDTO{"a.md", "b/a.md", 2, {"c.md", "d/e.md"}, {"a.md", "b/a.md"}}),
         R"({"from":"a.md","to":"b/a.md","updatedLinks":2,"linksNotUpdated":["c.md","d/e.md"]})"},
        {"revert", sent(RevertResultDTO{"a.md", false}), R"({"path":"a.md","restored":false})"},
        {"empty page", sent(PageDTO<NoteSummaryDTO>{}), R"({"items":[],"total":0,"offset":0,"limit":0})"},
        {"paged", sent(PageDTO<TagDTO>{{TagDTO{"x", 1}}, 5, -5, 5}), R"({"items":[{"tag":"x","count":1}],"total":5,"offset":-5,"limit":5})"},
        {"all", sent(PageDTO<BacklinkDTO>::all({BacklinkDTO{"a.md", "a", "A"}, BacklinkDTO{"b.md", "b", "B"}})),
         R"({"items":[{"sourcePath":"a.md","sourceName":"a","displayText":"A"},{"sourcePath":"b.md","sourceName":"b","displayText":"B"}],
             "total":2,"offset":0,"limit":2})"},
        {"lint findings", sent(PageDTO<LintFinding>::all({LintFinding{"r", LintFinding::Severity::warning, std::nullopt, "m", std::nullopt}})),
         R"({"items":[{"rule":"r","severity":"warning","message":"m"}],"total":1,"offset":0,"limit":1})"},
        {"mentions", sent(PageDTO<Mention>::all({Mention{"a.md", "a", 2}})),
         R"({"items":[{"targetPath":"a.md","name":"a","count":2}],"total":1,"offset":0,"limit":1})"},
    };
    // The message names the case and dumps what was written, so a missing or extra key is visible
    // at once.
    for (const Case& c : cases) EXPECT_EQ(c.written, json::parse(c.expected)) << c.name << ": " << c.written.dump();
}

TEST(WireRecords, EncodedTextKeepsSlashesAndWholeSecondZuluDates) {
    // 250 ms past a whole second, to show that the fraction is dropped when the date is written.
    const Date date = kRecordDate + std::chrono::milliseconds{250};
    const std::string text = WelmoraRequestContext::encode(json(NoteSummaryDTO{"a/b/c.md", "c", std::nullopt, {}, date, 1}));
    EXPECT_NE(text.find(R"("path":"a/b/c.md")"), std::string::npos) << text;
    // A slash must be written as it is, never escaped as "\/".
    EXPECT_EQ(text.find("\\/"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("modified":"2024-05-01T08:30:00Z")"), std::string::npos) << text;
}

TEST(WireRecords, FrontmatterWithoutJSONFormFailsTheWrite) {
    // Infinity has no JSON form, so writing this frontmatter must throw instead of writing
    // something else.
    NoteDTO note{"a.md", "a", std::nullopt, {}, JSONValue(JSONValue::Object{{"x", std::numeric_limits<double>::infinity()}}), "", {}, StatDTO{}};
    EXPECT_THROW(WelmoraRequestContext::encode(json(note)), JSONWriteError);
}

namespace {

// Only the start of the message for text that is not JSON; the parser's own description follows
// it.
const std::string kNotValid = "The given data was not valid input: ";
// The message when the body is JSON but not an object; the key named is empty because the top
// level has no key.
const std::string kNotObject = "Type mismatch for `` key, expected `Dictionary<String, Any>` type.";

struct DecodeCase {
    std::string body;
    std::string message;  // the exact message; empty when the body reads
    json fields;          // the fields read, when it reads
};

DecodeCase reads(std::string body, json fields) { return {std::move(body), {}, std::move(fields)}; }
DecodeCase fails(std::string body, std::string message) { return {std::move(body), std::move(message), {}}; }

// Decodes each body. If it reads, the case must expect no message and the projected fields must
// match. If it throws RequestDecodingError, a kNotValid case checks only the prefix and that more
// text follows, and every other case must match the message exactly. Any other exception escapes
// and fails the test.
template <typename Request>
void check(const std::vector<DecodeCase>& cases, const std::function<json(const Request&)>& fields) {
    for (const DecodeCase& c : cases) {
        // Cuts long bodies, such as the 100000-bracket ones, to 80 bytes so failure output stays
        // readable.
        const std::string shown = c.body.size() > 80 ? c.body.substr(0, 80) + "…" : c.body;
        try {
            const json got = fields(Request::decode(c.body));
            EXPECT_TRUE(c.message.empty()) << shown << " read as " << got.dump() << ", expected: " << c.message;
            EXPECT_EQ(got, c.fields) << shown;
        } catch (const RequestDecodingError& error) {
            const std::string message = error.what();
            if (c.message == kNotValid) {  // the reader's own description follows
                EXPECT_EQ(message.rfind(kNotValid, 0), 0u) << shown << " -> " << message;
                EXPECT_GT(message.size(), kNotValid.size()) << shown;
            } else {
                EXPECT_EQ(message, c.message) << shown;
            }
        }
    }
}

// An absent mode becomes JSON null here, so a missing "mode" and "mode":null project the same and
// both cases expect null.
json writeFields(const WriteNoteRequest& r) { return {{"content", r.content}, {"mode", r.mode ? json(*r.mode) : json()}}; }
json moveFields(const MoveNoteRequest& r) {
    return {{"from", r.from}, {"to", r.to}, {"updateLinks", r.updateLinks ? json(*r.updateLinks) : json()}};
}
json patchFields(const PatchRequest& r) { return {{"targetType", r.targetType}, {"target", r.target}, {"op", r.op}, {"content", r.content}}; }

// Bodies that fail the same way whichever record is read.
std::vector<DecodeCase> malformedBodies() {
    // Every required field of all three requests is present, so the expected failure can only come
    // from the nesting 100000 arrays deep under "extra", a member no request reads.
    std::string deepMember = R"({"content":"x","from":"a","to":"b","targetType":"t","target":"t","op":"o","extra":)";
    deepMember += std::string(100000, '[') + std::string(100000, ']') + "}";
    // An empty or blank body, a cut object, a trailing comma, a byte that is not UTF-8 inside a
    // string, trailing text and deep nesting all fail as invalid input. Valid JSON that is not an
    // object fails with kNotObject instead.
    return {
        fails("", kNotValid),
        fails("   ", kNotValid),
        fails("{", kNotValid),
        fails(R"({"content":"x",})", kNotValid),
        fails("{\"content\":\"\xff\"}", kNotValid),
        fails(R"({"content":"x"} trailing)", kNotValid),
        fails(std::string(100000, '['), kNotValid),
        fails(deepMember, kNotValid),
        fails("[]", kNotObject),
        fails("null", kNotObject),
        fails(R"("content")", kNotObject),
        fails("42", kNotObject),
    };
}

}  // namespace

// Shows that mode is kept verbatim, spaces and case included, that unknown members are skipped
// however nested, and that key names are case sensitive. A null content is reported differently
// from a missing one.
TEST(RequestBodies, WriteNote) {
    std::vector<DecodeCase> cases = {
        reads(R"({"content":"x"})", json{{"content", "x"}, {"mode", nullptr}}),
        reads(R"({"content":"x","mode":null})", json{{"content", "x"}, {"mode", nullptr}}),
        reads(R"({"content":"","mode":" APPEND "})", json{{"content", ""}, {"mode", " APPEND "}}),
        reads(R"({"content":"x","agent":{"name":[1,{"deep":null}]}})", json{{"content", "x"}, {"mode", nullptr}}),
        reads(R"({"content":"a/b","content2":1})", json{{"content", "a/b"}, {"mode", nullptr}}),
        fails(R"({"content":"x","mode":1})", "Type mismatch for `mode` key, expected `String` type."),
        fails(R"({"content":"x","mode":false})", "Type mismatch for `mode` key, expected `String` type."),
        fails(R"({"Content":"x"})", "Coding key `content` not found."),
        fails("{}", "Coding key `content` not found."),
        fails(R"({"content":null})", "Value not found for `content` key."),
        fails(R"({"content":5})", "Type mismatch for `content` key, expected `String` type."),
        fails(R"({"content":["x"]})", "Type mismatch for `content` key, expected `String` type."),
        fails(R"({"mode":1})", "Coding key `content` not found."),  // members are read in declared order
    };
    // The shared malformed bodies come after the request's own cases, so each request type is
    // checked against them too.
    for (auto& c : malformedBodies()) cases.push_back(std::move(c));
    check<WriteNoteRequest>(cases, writeFields);
}

// updateLinks takes only JSON booleans: the string "false" and the number 0 are type mismatches.
// With "to":1 and no "from", the missing from is reported first.
TEST(RequestBodies, MoveNote) {
    std::vector<DecodeCase> cases = {
        reads(R"({"from":"a.md","to":"b/a.md"})", json{{"from", "a.md"}, {"to", "b/a.md"}, {"updateLinks", nullptr}}),
        reads(R"({"from":"a.md","to":"b.md","updateLinks":null})", json{{"from", "a.md"}, {"to", "b.md"}, {"updateLinks", nullptr}}),
        reads(R"({"from":"a.md","to":"b.md","updateLinks":false})", json{{"from", "a.md"}, {"to", "b.md"}, {"updateLinks", false}}),
        reads(R"({"from":"a.md","to":"b.md","updateLinks":true})", json{{"from", "a.md"}, {"to", "b.md"}, {"updateLinks", true}}),
        fails(R"({"from":"a.md","to":"b.md","updateLinks":"false"})", "Type mismatch for `updateLinks` key, expected `Bool` type."),
        fails(R"({"from":"a.md","to":"b.md","updateLinks":0})", "Type mismatch for `updateLinks` key, expected `Bool` type."),
        fails(R"({"from":"a.md"})", "Coding key `to` not found."),
        fails(R"({"to":1})", "Coding key `from` not found."),
        fails(R"({"from":"a.md","to":null})", "Value not found for `to` key."),
        fails(R"({"from":true,"to":"b.md"})", "Type mismatch for `from` key, expected `String` type."),
    };
    for (auto& c : malformedBodies()) cases.push_back(std::move(c));
    check<MoveNoteRequest>(cases, moveFields);
}

// Values are not folded or trimmed. Members are read as targetType, target, op, content, so a
// missing content is reported even when op is lower case.
TEST(RequestBodies, Patch) {
    std::vector<DecodeCase> cases = {
        reads(R"({"targetType":"Heading","target":" H ","op":"APPEND","content":"x"})",
              json{{"targetType", "Heading"}, {"target", " H "}, {"op", "APPEND"}, {"content", "x"}}),
        fails(R"({"targetType":"heading","target":"H","op":"append"})", "Coding key `content` not found."),
        fails(R"({"targetType":"heading","target":"H","op":null,"content":"x"})", "Value not found for `op` key."),
        fails(R"({"targetType":"heading","target":1,"op":"append","content":"x"})", "Type mismatch for `target` key, expected `String` type."),
        fails(R"({"content":"x"})", "Coding key `targetType` not found."),
    };
    for (auto& c : malformedBodies()) cases.push_back(std::move(c));
    check<PatchRequest>(cases, patchFields);
}

// Takes the parser's own description of a cut body, then expects decode's message to be kNotValid
// followed by exactly that text.
TEST(RequestBodies, InvalidInputCarriesTheReadersOwnDescription) {
    std::string readerSays;
    try {
        const json never = json::parse("{\"content\":");
        // Reached only if the cut body parses, which would leave no description to compare.
        ADD_FAILURE() << never.dump();
    } catch (const json::parse_error& error) {
        readerSays = error.what();
    }
    ASSERT_FALSE(readerSays.empty());
    try {
        WriteNoteRequest::decode("{\"content\":");
        // Decoding this body must throw, so returning at all is a failure.
        FAIL();
    } catch (const RequestDecodingError& error) {
        EXPECT_EQ(std::string(error.what()), kNotValid + readerSays);
    }
}
