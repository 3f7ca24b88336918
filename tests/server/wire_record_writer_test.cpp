#include "server/wire_record_writer.hpp"

#include "kit/markdown/link_extraction.hpp"
#include "kit/markdown/yaml_value.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace welmora;
using nlohmann::json;

namespace {

const Date kDate = Date{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{8} + std::chrono::minutes{30}};

// The record as the JSON tree writer sends it.
template <typename Record>
std::string throughTree(const Record& record) {
    return WelmoraRequestContext::encode(json(record));
}

// Every byte from 0 to 0x7F, and text that is not UTF-8 (a lone continuation byte, a cut
// sequence, an overlong "/", an encoded surrogate, a code point past U+10FFFF).
std::string everyASCIIByte() {
    std::string text;
    for (int c = 0; c < 0x80; ++c) text += static_cast<char>(c);
    return text;
}
const std::string kBadUTF8 = "a\x80z \xE2\x82 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 end";

// Runs of plain text with one byte to escape at every place of an eight-byte word, and the
// bytes beside those to escape ('!', '#', '[', ']', space, DEL) and multi-byte characters whose
// bytes match them but for the high bit ("\xC2\xA2", "\xC3\x9C", "\xDC\x80").
std::string escapesAtEveryPlace() {
    std::string text;
    for (const char special : {'"', '\\', '\n', '\x01', '\x1F', '\0'}) {
        for (std::size_t at = 0; at < 17; ++at) {
            std::string run(17, 'a');
            run[at] = special;
            text += run;
        }
    }
    for (int i = 0; i < 9; ++i) text += "!#[] \x7F\u00A2\u00DC\u0700 plain words";
    return text;
}

}  // namespace

TEST(WireRecordWriter, WritesEveryNoteAsTheTreeWriterDoes) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        NoteDTO note;
    };
    const JSONValue nested = JSONValue::Array{JSONValue::Array{1, JSONValue::Array{}}, JSONValue::Object{{"k", JSONValue::Array{"x", nullptr}}},
                                              JSONValue::Object{}};
    const Case cases[] = {
        {"plain", NoteDTO{"a.md", "a", std::nullopt, {}, std::nullopt, "Just text.\n", {}, StatDTO{11, std::nullopt, std::nullopt}}},
        {"full",
         NoteDTO{"notes/full.md",
                 "full",
                 "Full",
                 {"a", "b/c"},
                 JSONValue(JSONValue::Object{{"title", "Full"}, {"tags", JSONValue::Array{"a", "b/c"}}}),
                 "---\ntitle: Full\n---\n[[x#H|y]] [[plain]]\n",
                 {LinkDTO{"x", "y", "wikilink", "H", std::nullopt}, LinkDTO{"plain", "plain", "wikilink", std::nullopt, "notes/plain.md"}},
                 StatDTO{42, kDate, kDate}}},
        {"frontmatter of every kind",
         NoteDTO{"k.md", "k", std::nullopt, {}, JSONValue(JSONValue::Object{
                     {"int", std::int64_t{-9223372036854775807LL - 1}},
                     {"double", 0.1},
                     {"tiny", 5e-324},
                     {"huge", 1.7976931348623157e308},
                     {"whole", 3.0},
                     {"negative zero", -0.0},
                     {"bool", true},
                     {"null", nullptr},
                     {"nested", nested},
                     {"empty", JSONValue::Object{}},
                     {"yaml", JSONValue::fromYAML(YAMLValue(YAMLValue::Map{{"inf", YAMLValue(inf)}, {"nan", YAMLValue(std::nan(""))},
                                                                           {"date", YAMLValue(YAMLDate{2024, 5, 1, true, 8, 30, 0, 0.5, 120})},
                                                                           {"day", YAMLValue(YAMLDate{2024, 1, 5})}}))},
                     {"ünïcødé 🗝", "日本語 — \u2028 emoji 🙂"},
                     {"Zeta", "capital keys sort first"},
                 }),
                 "", {}, StatDTO{0, kDate, std::nullopt}}},
        {"control characters and quotes",
         NoteDTO{"q\"\\/.md", "q\t", "tab\there \"quoted\" back\\slash", {"\x01", "\x7F"}, JSONValue(JSONValue::Object{{everyASCIIByte(), everyASCIIByte()}}),
                 everyASCIIByte(), {LinkDTO{"\n", "\x1F", "wikilink", "\b\f", "</script>"}}, StatDTO{}}},
        {"escapes at every place of a word",
         NoteDTO{"e.md", escapesAtEveryPlace(), escapesAtEveryPlace(), {escapesAtEveryPlace()}, std::nullopt, escapesAtEveryPlace(), {},
                 StatDTO{}}},
        {"the edges of UTF-8",
         NoteDTO{"u.md", "u", "\u0080 \u07FF \u0800 \uD7FF \uE000 \uFFFD \uFFFF \U00010000 \U0010FFFF",
                 // Each of these is bad alone: overlong forms, surrogates, past U+10FFFF, bytes
                 // never used, sequences cut short at the end and before a plain byte.
                 {"\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xFE",
                  "\xC2", "ok \xE2\x82", "\xF0\x9F\x99", "\xF0\x9F\x99 longer than sixteen bytes", "\xE2\x82" "a", "\xBF"},
                 std::nullopt, "\u00E9t\u00E9 \u65E5\u672C\u8A9E \U0001F642 with \"quotes\" past sixteen bytes\n", {}, StatDTO{}}},
        {"text that is not UTF-8",
         NoteDTO{kBadUTF8, kBadUTF8, kBadUTF8, {kBadUTF8}, JSONValue(JSONValue::Object{{kBadUTF8, kBadUTF8}}), kBadUTF8,
                 {LinkDTO{kBadUTF8, kBadUTF8, "wikilink", kBadUTF8, kBadUTF8}}, StatDTO{}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encodeRecord(c.note), throughTree(c.note));
    }
}

TEST(WireRecordWriter, WritesABigNoteAsTheTreeWriterDoes) {
    // A big note with escapes, text that is not UTF-8 and many links comes out as the tree
    // writer has it, whatever room the answer was given at first.
    std::string content;
    while (content.size() < (1u << 20)) content += "Prose with \"quotes\", a tab\t and a new line\n" + everyASCIIByte() + "ünïcødé 🙂\n";
    std::vector<LinkDTO> links;
    for (int i = 0; i < 5000; ++i) {
        links.push_back(LinkDTO{"Note " + std::to_string(i), i % 2 ? "shown\n" : "Note", "wikilink", i % 3 ? std::nullopt : std::optional<std::string>("H"),
                                i % 5 ? std::optional<std::string>("dir/Note.md") : std::nullopt});
    }
    const NoteDTO valid{"big.md", "big", "Big", {"t"}, JSONValue(JSONValue::Object{{"title", "Big"}}), content, links, StatDTO{42, kDate, kDate}};
    NoteDTO bad = valid;
    bad.content += kBadUTF8;
    for (const NoteDTO& note : {valid, bad}) {
        const std::string expected = throughTree(note);
        EXPECT_EQ(encodeRecord(note), expected);
        // Given the record to use up, the writer frees the text once written: the same answer.
        NoteDTO spent = note;
        EXPECT_EQ(encodeRecord(std::move(spent)), expected);
    }
    // A small note too.
    NoteDTO small{"a.md", "a", std::nullopt, {}, std::nullopt, "Text \"quoted\".\n", {LinkDTO{"b", "b", "wikilink", std::nullopt, "b.md"}}, StatDTO{}};
    const std::string expected = throughTree(small);
    EXPECT_EQ(encodeRecord(std::move(small)), expected);
}

// A note's links as the record cache keeps them, resolved to paths by index, are written as the
// record with a LinkDTO for each would be.
TEST(WireRecordWriter, WritesKeptLinksAsTheRecordWithTheirLinks) {
    auto parts = std::make_shared<NoteFileParts>();
    NoteLinkList& list = parts->links.emplace();
    ResolvedLinks resolved;
    resolved.parts = parts;
    resolved.paths = {"dir/Note.md", kBadUTF8 + ".md", "ü \"q\".md"};
    NoteDTO withDTOs{"big.md", "big", "Big", {"t"}, JSONValue(JSONValue::Object{{"title", "Big"}}), "", {}, StatDTO{42, kDate, kDate}};
    while (withDTOs.content.size() < (256u << 10)) withDTOs.content += "Prose with \"quotes\"\n" + everyASCIIByte() + "ünïcødé\n";
    for (int i = 0; i < 3000; ++i) {
        const std::vector<Wikilink> scanned = LinkParsing::wikilinks(
            i % 4 == 0 ? "[[Note " + std::to_string(i) + "#H|shown]]" : i % 4 == 1 ? "![[pic.png]]" : i % 4 == 2 ? "[[#^block]]" : "[[ü \"q\"]]");
        ASSERT_EQ(scanned.size(), 1u);
        const Wikilink& link = scanned.front();
        list.add(link);
        const std::uint32_t place = i % 5 == 0 ? ResolvedLinks::none : static_cast<std::uint32_t>(i % 3);
        resolved.resolved.push_back(place);
        withDTOs.outgoingLinks.push_back(LinkDTO{link.target, link.displayText(), "wikilink", link.heading,
                                                 place == ResolvedLinks::none ? std::nullopt : std::optional<std::string>(resolved.paths[place])});
    }
    const std::string expected = throughTree(withDTOs);
    NoteDTO withoutDTOs = withDTOs;
    withoutDTOs.outgoingLinks.clear();
    EXPECT_EQ(encodeRecord(std::move(withoutDTOs), resolved), expected);
}

TEST(WireRecordWriter, WritesTheVaultAndPagesOfNotesAsTheTreeWriterDoes) {
    for (const VaultInfoDTO& vault : {VaultInfoDTO{"/home/me/Vault", 0, kDate}, VaultInfoDTO{"/tmp/\"odd\"\n" + kBadUTF8, 10000, Date{}}}) {
        EXPECT_EQ(encodeRecord(vault), throughTree(vault));
    }
    PageDTO<NoteSummaryDTO> page;
    page.items = {NoteSummaryDTO{"a.md", "a", std::nullopt, {}, std::nullopt, std::nullopt},
                  NoteSummaryDTO{"b/ü.md", "ü", "Tïtle \"x\"", {"t", "t/u"}, kDate, 1234},
                  NoteSummaryDTO{kBadUTF8, everyASCIIByte(), kBadUTF8, {everyASCIIByte()}, kDate, 0}};
    page.total = 30;
    page.offset = 4;
    page.limit = 3;
    EXPECT_EQ(encodeRecord(page), throughTree(page));
    EXPECT_EQ(encodeRecord(PageDTO<NoteSummaryDTO>{}), throughTree(PageDTO<NoteSummaryDTO>{}));
}

TEST(WireRecordWriter, ANumberWithoutAJSONFormFailsAsInTheTreeWriter) {
    for (double number : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")}) {
        NoteDTO note{"n.md", "n", std::nullopt, {}, JSONValue(JSONValue::Object{{"x", JSONValue::Array{number}}}), "", {}, StatDTO{}};
        EXPECT_THROW(throughTree(note), JSONWriteError);
        EXPECT_THROW(encodeRecord(note), JSONWriteError);
    }
}

// A text written as one JSON string (MCP's read_note sends a note's answer so): the tree
// writer's bytes, in a string measured to its exact size when the text is UTF-8 (a big note's
// answer is never grown and copied on the way).
TEST(WireRecordWriter, WritesAStringAsTheTreeWriterInItsExactSize) {
    std::string answer = R"({"content":"# Title\n\tquoted \"words\" and a back\\slash","path":"a/b.md"})";
    for (int i = 0; i < 2000; ++i) answer += "line " + std::to_string(i) + "\\n\"\u00DC\u2028\"\x01";
    const std::string cases[] = {"", "plain", everyASCIIByte(), escapesAtEveryPlace(), kBadUTF8, "\u2028 \u00DCber \xF0\x9F\x98\x80", answer};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        const std::string written = encodeString(text);
        EXPECT_EQ(written, WelmoraRequestContext::encode(json(text)));
        if (text.size() > 16 && text != kBadUTF8) {
            EXPECT_EQ(written.capacity(), written.size());
        }
    }
}
