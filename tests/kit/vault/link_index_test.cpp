/*
 * Checks the link index against what the vault's files say: how a wikilink target or a Markdown
 * link destination is turned into a note, which backlinks and outgoing links each note gets, the
 * compact form in which a note's links are stored, and which kept data a restore accepts or
 * refuses. Most tests write files into a temporary folder, build a Vault from it and then a
 * LinkIndex from the Vault, so the files must exist before the Vault is made. The update tests
 * follow a fixed order: the files change, `vault.update` reports the change, the changed notes are
 * parsed, and then `LinkIndex::update` is called with the vault's new note list. After each step
 * they compare every answer with a LinkIndex built afresh from the same vault. The three helpers
 * turn the index's answers into plain strings and pairs so that `EXPECT_EQ` can show what differs.
 */
#include "kit/vault/link_index.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/link_extraction.hpp"
#include "kit/support/files.hpp"
#include "kit/vault/vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace welmora;
using welmora::testing::TempDir;
namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;

// Writes each pair in list order. The Vault is built after this returns, so every file is already
// on disk when it is read.
void writeAll(const TempDir& dir, const Files& files) {
    for (const auto& [path, content] : files) dir.write(path, content);
}

// A null `from`, or a path the vault does not hold, resolves with no source note. An unresolved
// target comes back as "", which is why the tables use "" to mean that no note is found.
std::string resolvedPath(const LinkIndex& index, const Vault& vault, const std::string& target, const char* from) {
    const Note* source = from ? vault.note(from) : nullptr;
    auto note = index.resolve(target, source);
    return note ? note->relativePath : "";
}

// Reduces each backlink to (source path, shown text) and keeps the order the index gives. A target
// path the vault lacks gives an empty list, the same as a note that has no backlinks.
std::vector<std::pair<std::string, std::string>> backlinkPairs(const LinkIndex& index, const Vault& vault,
                                                               const std::string& target) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const Note* note = vault.note(target);
    if (note == nullptr) return pairs;
    for (const Backlink& b : index.backlinks(*note)) pairs.emplace_back(b.source.relativePath, b.displayText);
    return pairs;
}

TEST(LinkIndex, ResolvesByPathThenByNameWithoutRegardToCase) {
    TempDir dir;
    // A path longer than the usual target, folded without a bound on its length.
    const std::string longFolder(200, 'f');
    const std::string longName(100, 'n');
    writeAll(dir, {{"Note.md", ""},
                   {"x.markdown", ""},
                   {"sub/Deep.md", ""},
                   {"Caf\u00e9.md", ""},
                   {"Twice.md.md", ""},
                   {longFolder + "/" + longName + ".md", ""}});
    Vault vault(dir.path());
    LinkIndex index(vault);
    struct Case {
        std::string target;
        std::string expected;
    };
    const Case cases[] = {
        {"Twice.md.md", "Twice.md.md"},
        {"TWICE.MD.MD", "Twice.md.md"},
        {std::string(200, 'F') + "/" + std::string(100, 'N'), longFolder + "/" + longName + ".md"},
        {"elsewhere/" + std::string(100, 'N'), longFolder + "/" + longName + ".md"},
        {"Note", "Note.md"},
        {"note", "Note.md"},
        {" Note\t", "Note.md"},
        {"Note.md", "Note.md"},
        {"NOTE.MD", "Note.md"},
        {"x.markdown", "x.markdown"},
        {"x", "x.markdown"},
        {"sub/Deep", "sub/Deep.md"},
        {"elsewhere/Deep", "sub/Deep.md"},
        {"sub/Deep/", "sub/Deep.md"},
        {"Cafe\u0301", "Caf\u00e9.md"},
        {"CAF\u00c9", "Caf\u00e9.md"},
        {"Missing", ""},
        {"", ""},
        {"   ", ""},
        // Wikilinks name notes inside the vault by name: a path that climbs or starts at "/"
        // misses the path lookup and finds the vault's note of that name.
        {"../../x/Note", "Note.md"},
        {"../Note.md", "Note.md"},
        {"/Note", "Note.md"},
        {"/home/someone/Note", "Note.md"},
        {"sub/../../Note", "Note.md"},
        {"sub/../Note", "Note.md"},
        {"../sub/Deep", "sub/Deep.md"},
        {"../Missing", ""},
    };
    // Every lookup here is made without a source note, so folder preference plays no part.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(resolvedPath(index, vault, c.target, nullptr), c.expected);
    }
}

TEST(LinkIndex, ChoosesAmongNotesOfTheSameName) {
    struct Case {
        const char* name;
        Files files;
        const char* target;
        const char* from;  // nullptr: no source note
        const char* expected;
    };
    // Traced through the cases: from b/Other.md the note in b/ wins. From c/Other.md no folder
    // matches, both paths have the same length, so the one earlier in vault order wins.
    // "zz/Topic.md" (11 characters) beats "a/deeper/Topic.md" (17). "ééé/Topic.md" is 12
    // characters but 15 bytes, and it beats "abcd/Topic.md" at 13. A root Note.md matches "Note"
    // as a path before any name lookup runs.
    const Case cases[] = {
        {"same folder wins",
         {{"a/Note.md", ""}, {"b/Note.md", ""}, {"b/Other.md", ""}},
         "Note",
         "b/Other.md",
         "b/Note.md"},
        {"equal length, earlier in vault order",
         {{"a/Note.md", ""}, {"b/Note.md", ""}, {"c/Other.md", ""}},
         "Note",
         "c/Other.md",
         "a/Note.md"},
        {"no source", {{"a/Note.md", ""}, {"b/Note.md", ""}}, "Note", nullptr, "a/Note.md"},
        {"a path that is missing falls back to the name",
         {{"a/Note.md", ""}, {"b/Note.md", ""}, {"b/Other.md", ""}},
         "folder/Note",
         "b/Other.md",
         "b/Note.md"},
        {"shortest path wins over vault order",
         {{"a/deeper/Topic.md", ""}, {"zz/Topic.md", ""}},
         "Topic",
         nullptr,
         "zz/Topic.md"},
        {"length counts characters, not bytes",
         {{"\u00e9\u00e9\u00e9/Topic.md", ""}, {"abcd/Topic.md", ""}},
         "Topic",
         nullptr,
         "\u00e9\u00e9\u00e9/Topic.md"},
        {"a root note is found by path first",
         {{"Note.md", ""}, {"a/Note.md", ""}, {"b/Note.md", ""}, {"b/Other.md", ""}},
         "Note",
         "b/Other.md",
         "Note.md"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, vault and index, so the files of one case never reach
        // another.
        TempDir dir;
        writeAll(dir, c.files);
        Vault vault(dir.path());
        LinkIndex index(vault);
        EXPECT_EQ(resolvedPath(index, vault, c.target, c.from), c.expected);
    }
}

TEST(LinkIndex, NotesDifferingOnlyInCaseResolveToTheLaterOne) {
    TempDir dir;
    writeAll(dir, {{"Note.md", "upper"}, {"note.md", "lower"}, {"Src.md", "[[NOTE]]"}});
    Vault vault(dir.path());
    LinkIndex index(vault);
    std::string later;
    // The loop leaves `later` at whichever of the two names comes last in vault order. The link
    // "[[NOTE]]" in Src must land there, which gives that note exactly one backlink.
    for (const Note& n : vault.notes())
        if (n.name() == "Note" || n.name() == "note") later = n.relativePath;
    EXPECT_EQ(resolvedPath(index, vault, "note", nullptr), later);
    EXPECT_EQ(backlinkPairs(index, vault, later).size(), 1u);
}

// The parser delivers [[Don't panic]] as "Don’t panic", [[a--b]] as "a–b", [[Notes...]] as
// "Notes…": such links reach the notes typed with the straight characters, unless a note is
// named with the typographic ones.
TEST(LinkIndex, ResolvesTargetsChangedBySmartPunctuation) {
    TempDir dir;
    writeAll(dir, {
                      {"Don't panic.md", ""},
                      {"a--b.md", ""},
                      {"Notes....md", ""},
                      {"Say \"hi\" -- 'now'.md", ""},
                      {"It's.md", ""},
                      {"It\u2019s.md", ""},
                      {"Src.md",
                       "[[Don't panic]] [[a--b]] [[Notes...]] [[Say \"hi\" -- 'now']] [[It's]] [[Don't panic#Part|x]] "
                       "[[Missing's]]\n"},
                  });
    Vault vault(dir.path());
    LinkIndex index(vault);
    const Note& source = *vault.note("Src.md");
    std::vector<std::pair<std::string, std::string>> found;
    // For every link the parser found in Src, `resolve` and `isResolved` must agree on whether a
    // note is found.
    for (const Wikilink& link : index.outgoingLinks(source)) {
        auto note = index.resolve(link.target, &source);
        found.emplace_back(link.target, note ? note->relativePath : "");
        EXPECT_EQ(index.isResolved(link, &source), note.has_value()) << link.target;
    }
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The targets come back in their typographic form. "It’s" reaches It’s.md and not It's.md,
    // because a note whose name matches the link as written is tried before the straight-character
    // fallback. "Missing’s" has no note under either spelling.
    EXPECT_EQ(found, (Pairs{
                         {"Don\u2019t panic", "Don't panic.md"},
                         {"a\u2013b", "a--b.md"},
                         {"Notes\u2026", "Notes....md"},
                         {"Say \u201chi\u201d \u2013 \u2018now\u2019", "Say \"hi\" -- 'now'.md"},
                         {"It\u2019s", "It\u2019s.md"},  // the note named as the link reads comes first
                         {"Don\u2019t panic", "Don't panic.md"},
                         {"Missing\u2019s", ""},
                     }));
    // Both links from Src to "Don't panic" count. The plain link shows its target in typographic
    // form, and the heading link shows its alias "x".
    EXPECT_EQ(backlinkPairs(index, vault, "Don't panic.md"),
              (std::vector<std::pair<std::string, std::string>>{{"Src.md", "Don\u2019t panic"}, {"Src.md", "x"}}));
}

TEST(LinkIndex, KeepsOutgoingWikilinksAndBacklinksOfBothKinds) {
    TempDir dir;
    writeAll(dir, {
                      {"A.md",
                       "---\ntitle: A\nrelated: \"[[C]]\"\n---\n"
                       "[[B]] [[B|see B]] [[B]] [x](B.md) [y](B.md#part) ![[photo.png]] [[#Heading]] [[Missing]] [[bad]]\n"},
                      {"B.md", "Self: [[B]]. `[[C]]` in code.\n"},
                      {"C.md", "nothing here"},
                      {"sub/A.md", "[[B|A]] and [md](../B.md)\n"},
                  });
    // Bad.md is written on its own because its bytes are not valid UTF-8.
    dir.write("Bad.md", std::string("[[B]] \xff\xfe not UTF-8"));
    Vault vault(dir.path());
    LinkIndex index(vault);

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // In this list a repeated link from one source with the same shown text appears once. A's two
    // Markdown links show up as "A", the linking note's name, not as their link text. B's link to
    // itself counts. Neither the link in code spans nor the link in front matter appears here.
    EXPECT_EQ(backlinkPairs(index, vault, "B.md"),
              (Pairs{{"A.md", "B"}, {"A.md", "see B"}, {"A.md", "A"}, {"B.md", "B"}, {"sub/A.md", "A"}}));
    // "[[bad]]" in A reaches Bad.md because names match without regard to case. Bad.md's own
    // "[[B]]" is missing from B's backlinks because Bad.md cannot be read.
    EXPECT_EQ(backlinkPairs(index, vault, "Bad.md"), (Pairs{{"A.md", "bad"}}));
    EXPECT_TRUE(backlinkPairs(index, vault, "C.md").empty());

    const Note& a = *vault.note("A.md");
    std::vector<std::string> targets;
    for (const Wikilink& link : index.outgoingLinks(a)) targets.push_back(link.target);
    // Outgoing links are the wikilinks in document order. Repeats are kept, as are the embed, the
    // heading-only link with an empty target and the missing targets. Markdown links and the
    // front-matter link are not in this list.
    EXPECT_EQ(targets, (std::vector<std::string>{"B", "B", "B", "photo.png", "", "Missing", "bad"}));
    EXPECT_TRUE(index.outgoingLinks(*vault.note("C.md")).empty());
    // A readable note with no links still has an entry in the outgoing map. An unreadable one has
    // none.
    EXPECT_EQ(index.outgoing().count("C.md"), 1u);
    EXPECT_EQ(index.outgoing().count("Bad.md"), 0u) << "an unreadable note has no entry";
    EXPECT_TRUE(index.outgoingLinks(*vault.note("Bad.md")).empty());

    struct Case {
        Wikilink link;
        bool resolved;
    };
    // The links are built field by field. A link with an empty target and a heading or block part
    // points at the source note itself and so counts as resolved. An empty or blank target without
    // that part does not, and neither does a blank target with a heading. An embed of photo.png is
    // unresolved because no note has that name.
    const Case cases[] = {
        {Wikilink{"B", {}, {}, {}, false, "[[B]]"}, true},
        {Wikilink{"Missing", {}, {}, {}, false, "[[Missing]]"}, false},
        {Wikilink{"", std::string("Heading"), {}, {}, false, "[[#Heading]]"}, true},
        {Wikilink{"", {}, std::string(""), {}, false, "[[#^]]"}, true},
        {Wikilink{"", {}, {}, {}, false, ""}, false},
        {Wikilink{"  ", std::string("Heading"), {}, {}, false, ""}, false},
        {Wikilink{"photo.png", {}, {}, {}, true, "![[photo.png]]"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link.raw);
        EXPECT_EQ(index.isResolved(c.link, &a), c.resolved);
    }
}

// The index keeps each note's wikilinks in a compact form and gives them back on request: every
// field of every link must come back exactly as the parser made it, whatever surrounds the link.
TEST(LinkIndex, GivesBackEveryWikilinkExactlyAsParsed) {
    // The sample mixes aliases, headings, blocks, embeds, empty and self links, smart punctuation,
    // emphasis, code, escapes, nesting, an unclosed link, accents, padded targets, table cells,
    // quotes and lists. Each link must survive the compact store unchanged.
    const std::string text =
        "# Heading with [[Target#Part|shown]]\n\n"
        "Plain [[A]], aliased [[A|other words]], heading [[A#Sec tion]], block [[A#^b1]], both "
        "[[folder/A.md#Sec|x]], embed ![[photo.png]], embed of a note ![[A#Sec]], empty [[]], self [[#Top]], "
        "[[#^blk]].\n\n"
        "Smart quotes [[Don't panic]] and dashes [[a--b...]], *emphasis [[Em]]*, **[[Strong|s]]**, "
        "not a link `[[Code]]`, escaped \\[[Not]], nested [[[Inner]]], [[Un]]closed [[x, "
        "accents [[Caf\u00e9 cr\u00e8me|caf\u00e9]], spaced [[  Spaced  ]].\n\n"
        "| a | b |\n|---|---|\n| [[Cell\\|alias]] | [[Plain cell]] |\n\n"
        "> quoted [[Quote]]\n\n- item [[Item|i]]\n";
    TempDir dir;
    writeAll(dir, {{"Links.md", "---\ntitle: Links\n---\n" + text}, {"A.md", "[[Links]]"}});
    Vault vault(dir.path());
    LinkIndex index(vault);

    // The expected list is parsed from the whole file, front matter included, so the index's list
    // must match the parse of exactly those bytes.
    const std::vector<Wikilink> parsed = LinkParsing::wikilinks("---\ntitle: Links\n---\n" + text);
    // Guards the sample itself: fewer than 20 links would mean the text no longer covers the forms
    // it is meant to cover.
    ASSERT_GE(parsed.size(), 20u);
    EXPECT_EQ(index.outgoingLinks(*vault.note("Links.md")), parsed);
    EXPECT_EQ(index.outgoingLinks(*vault.note("A.md")), LinkParsing::wikilinks("[[Links]]"));
}

// A note's links stored one at a time as the parse finds them are stored as all of them at once
// would be: their raw texts, or, once one does not come back whole from its raw text alone,
// every link as parsed.
TEST(LinkIndex, StoredLinksMadeOneAtATimeAreStoredAsAllAtOnce) {
    const std::vector<Wikilink> scanned = LinkParsing::wikilinks("[[a]] ![[b.png|200]] [[c#H|shown]] [[#^block]] [[ünï]]");
    // This link's target no longer matches its raw text, so it cannot be rebuilt from the raw text
    // alone. It forces the store into the fully parsed form.
    Wikilink odd = scanned.front();
    odd.target = "not what its raw text says";
    // The lists are: none at all; links that all come back from their raw text; the odd link
    // alone; and the odd link after a good one. In the last, the builder must switch forms midway
    // and still keep the first link.
    const std::vector<std::vector<Wikilink>> lists = {{}, scanned, {odd}, {scanned[0], odd, scanned[1], scanned[2]}};
    for (const std::vector<Wikilink>& links : lists) {
        LinkIndex::StoredLinks::Builder builder;
        for (Wikilink link : links) builder.add(std::move(link));
        const LinkIndex::StoredLinks built = std::move(builder).finish();
        const LinkIndex::StoredLinks whole(links);
        // Both ways of building must choose the same form, so the raw text, the end offsets and
        // the parsed list are each compared, not only the links they give back.
        EXPECT_EQ(built.raw(), whole.raw());
        EXPECT_EQ(built.ends(), whole.ends());
        EXPECT_EQ(built.parsed(), whole.parsed());
        EXPECT_EQ(built.links(), links);
    }
}

TEST(LinkIndex, KeptLinksAreRestoredOnlyInAFormTheIndexCouldHaveMade) {
    // What the index keeps between runs comes back as it was; parts it could never have written
    // (a damaged file that still passed its checksum) are refused, never read as links.
    const std::vector<Wikilink> parsed = LinkParsing::wikilinks("[[A]] and [[B#Part|b]] and ![[c.png]]");
    // A list that comes back from its raw text is stored as that text plus end offsets, as the
    // next check confirms.
    const LinkIndex::StoredLinks kept(parsed);
    ASSERT_FALSE(kept.ends().empty());
    const auto again = LinkIndex::StoredLinks::restore(kept.raw(), kept.ends(), kept.parsed());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->links(), parsed);
    const Wikilink plain{"A", {}, {}, {}, false, "[[A]]"};
    // The other accepted form is empty raw text with no offsets and the links kept as parsed.
    ASSERT_TRUE(LinkIndex::StoredLinks::restore("", {}, {plain}));
    EXPECT_EQ(LinkIndex::StoredLinks::restore("", {}, {plain})->links(), std::vector<Wikilink>{plain});

    struct Case {
        const char* name;
        std::string raw;
        std::vector<std::uint32_t> ends;
        std::vector<Wikilink> parsed;
    };
    // Ends are end offsets into the raw text, one for each link. "[[A]]" ends at 5. {3, 10} splits
    // "[[A]][[B]]" inside the first link. {5, 9} points past a 5-byte text. Raw text and parsed
    // links given together, or parsed text that is not UTF-8, are refused as well.
    const Case damaged[] = {
        {"a piece that is no link", "[[A]x", {5}, {}},
        {"a piece with text before its link", "x[[A]]", {6}, {}},
        {"a piece with text after its link", "[[A]]x", {6}, {}},
        {"two links in one piece", "[[A]][[B]]", {10}, {}},
        {"a link cut in two", "[[A]][[B]]", {3, 10}, {}},
        {"text that is not UTF-8", "[[\xff]]", {6}, {}},
        {"ends past the text", "[[A]]", {5, 9}, {}},
        {"ends out of order", "[[A]][[B]]", {10, 5}, {}},
        {"both forms at once", "[[A]]", {5}, {plain}},
        {"a parsed target that is not UTF-8", "", {}, {Wikilink{"\xfe", {}, {}, {}, false, "[[x]]"}}},
        {"a parsed alias that is not UTF-8", "", {}, {Wikilink{"A", {}, {}, std::string("\xc3"), false, "[[A|x]]"}}},
    };
    for (const Case& c : damaged) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(LinkIndex::StoredLinks::restore(c.raw, c.ends, c.parsed));
    }
}

TEST(LinkIndex, ResolvesMarkdownLinksAsPathsFromTheLinkingNote) {
    // Each case links from a note in a/b/ (or from the root) to one of these files. Some names
    // hold characters that a Markdown destination must percent-encode.
    const Files targets = {{"Note.md", ""},         {"a/Other.md", ""},       {"a/b/Other.md", ""},
                           {"a/b/My Note.md", ""},  {"a/b/#tag.md", ""},      {"a/b/Plain.markdown", ""},
                           {"a/b/100%25.md", ""},   {"a/b/x%41.md", ""},      {"a/b/xB.md", ""},
                           {"a/b/Q?.md", ""}};
    struct Case {
        const char* source;
        std::string destination;  // "ROOT" stands for the vault's absolute path
        const char* expected;     // "" when the link names no note
    };
    // Traced through the cases: "Other" without an extension gains ".md", but "Plain" does not
    // reach Plain.markdown. "100%25.md" and "x%41.md" match files named with those exact bytes,
    // while "x%42.md" has no such file and decodes to xB.md. A malformed escape, or a destination
    // that is only a fragment, finds nothing. Decoded dots ("%2E%2E") that climb out of the vault
    // count as leaving it too.
    const Case cases[] = {
        {"a/b/Note.md", "../Other.md", "a/Other.md"},
        {"a/b/Note.md", "./Other", "a/b/Other.md"},
        {"a/b/Note.md", "Other", "a/b/Other.md"},
        {"a/b/Note.md", "My%20Note.md#part", "a/b/My Note.md"},
        {"a/b/Note.md", "%23tag.md", "a/b/#tag.md"},
        {"a/b/Note.md", "OTHER.MD", "a/b/Other.md"},
        {"a/b/Note.md", "Plain.markdown", "a/b/Plain.markdown"},
        {"a/b/Note.md", "Plain", ""},
        {"a/b/Note.md", "bad%zzescape.md", ""},
        // The path as written first, then percent-decoded.
        {"a/b/Note.md", "100%25.md", "a/b/100%25.md"},
        {"a/b/Note.md", "x%41.md", "a/b/x%41.md"},
        {"a/b/Note.md", "x%42.md", "a/b/xB.md"},
        {"a/b/Note.md", "Q%3F.md", "a/b/Q?.md"},
        {"a/b/Note.md", "#section", ""},
        {"a/b/Note.md", "ROOT/a/Other.md", "a/Other.md"},
        // Outside the vault: never a note inside it, even one of the same file name.
        {"Note2.md", "../../outside/Note.md", ""},
        {"Note2.md", "../Note.md", ""},
        {"Note2.md", "/elsewhere/Note.md", ""},
        {"a/b/Note.md", "%2E%2E/%2E%2E/%2E%2E/Note.md", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
        TempDir dir;
        writeAll(dir, targets);
        std::string destination = c.destination;
        // "ROOT" is replaced by the vault folder's absolute path, so an absolute destination that
        // points inside the vault can be tested.
        if (destination.rfind("ROOT", 0) == 0) destination = dir.path().string() + destination.substr(4);
        // Angle brackets keep a destination with spaces or other special characters as one
        // destination.
        dir.write(c.source, "[link](<" + destination + ">)\n");
        Vault vault(dir.path());
        LinkIndex index(vault);
        std::string found;
        // Finds the target by scanning every note's backlinks for the source. A second match fails
        // the case, so each link must reach at most one note.
        for (const Note& note : vault.notes()) {
            for (const Backlink& b : index.backlinks(note)) {
                if (b.source.relativePath == c.source) {
                    EXPECT_TRUE(found.empty()) << "linked twice";
                    found = note.relativePath;
                }
            }
        }
        EXPECT_EQ(found, c.expected);
    }
}

TEST(LinkIndex, RebuildReplacesEverythingAndAnEmptyVaultAnswersNothing) {
    TempDir dir;
    writeAll(dir, {{"A.md", "[[B]]"}, {"B.md", ""}});
    Vault vault(dir.path());
    LinkIndex index(vault);
    ASSERT_EQ(backlinkPairs(index, vault, "B.md").size(), 1u);
    // A copy of A's note is kept so its outgoing links can still be asked for after the file is
    // gone.
    Note oldA = *vault.note("A.md");

    fs::remove(dir / "A.md");
    // The vault must reindex before the index rebuilds from it, or the rebuild would still see A.
    vault.reindex();
    index.rebuild(vault);
    EXPECT_TRUE(backlinkPairs(index, vault, "B.md").empty());
    EXPECT_TRUE(index.outgoingLinks(oldA).empty());
    EXPECT_FALSE(index.resolve("A").has_value());

    TempDir empty;
    Vault nothing(empty.path());
    index.rebuild(nothing);
    EXPECT_TRUE(index.outgoing().empty());
    EXPECT_FALSE(index.resolve("B").has_value());
    // B's note from the old vault, asked of the index rebuilt on an empty vault, has no backlinks
    // left.
    EXPECT_TRUE(index.backlinks(*vault.note("B.md")).empty());
}

TEST(LinkIndex, ResultsDoNotDependOnScheduling) {
    TempDir dir;
    const int count = 200;
    for (int i = 0; i < count; ++i) {
        std::string body = "[[Hub]] [[Hub|from " + std::to_string(i) + "]] [[N" + std::to_string((i + 1) % count) + "]]";
        dir.write("N" + std::to_string(i) + ".md", body);
    }
    dir.write("Hub.md", "");
    Vault vault(dir.path());
    LinkIndex first(vault);
    LinkIndex second(vault);
    const Note& hub = *vault.note("Hub.md");
    // Each of the 200 notes links to Hub twice, with different shown text, which gives 400
    // backlinks.
    ASSERT_EQ(first.backlinks(hub).size(), 2u * count);
    EXPECT_EQ(first.backlinks(hub), second.backlinks(hub));
    // Sources come in vault order, each source's links in document order.
    std::vector<std::pair<std::string, std::string>> expected;
    for (const Note& note : vault.notes()) {
        if (note.name() == "Hub") continue;
        expected.emplace_back(note.relativePath, "Hub");
        // Removing the leading "N" from the name gives back the number that the alias "from i" was
        // written with.
        expected.emplace_back(note.relativePath, "from " + note.name().substr(1));
    }
    EXPECT_EQ(backlinkPairs(first, vault, "Hub.md"), expected);
}

}  // namespace

namespace {

// An update prepared before it is made (as an owner does that lets readers share the index
// meanwhile) gives what a fresh index of the same files gives, a note named twice in one update
// included, with wikilinks and Markdown links into notes before and after it.
TEST(LinkIndex, APreparedUpdateAnswersAsAFreshIndex) {
    TempDir dir;
    writeAll(dir, {
                      {"A.md", "[[B]] [[C|see C]] [m](D.md)\n"},
                      {"B.md", "[[A]] [[D]]\n"},
                      {"C.md", "[[B]]\n"},
                      {"D.md", "[[A]] [[C]] [x](B.md)\n"},
                      {"E.md", "[[D]]\n"},
                  });
    Vault vault(dir.path());
    LinkIndex index(vault);
    // Rewrites the file and pairs the vault's existing note with the parse of the new text. The
    // vault itself is not updated, since no path comes or goes.
    auto entry = [&](const char* path, const std::string& body) {
        dir.write(path, body);
        return NoteText{*vault.note(path), Frontmatter::parse(body)};
    };
    // B first links to C alone, then (named again) elsewhere; D's and A's links change.
    std::vector<NoteText> changed{entry("B.md", "[[C]] alone\n"), entry("D.md", "[[E]] [[A|back to A]] [x](C.md)\n"),
                                  entry("A.md", "[[D]] [[B]] [m](E.md)\n")};
    // B is named a second time. The fresh index reads the last text written, so the later entry
    // must take effect over the earlier one.
    changed.push_back(entry("B.md", "[[E]] [[A]]\n"));
    // C keeps its links, then (named again) changes them; E changes its links, then takes back
    // the ones it had.
    changed.push_back(entry("C.md", "[[B]] with other text\n"));
    changed.push_back(entry("E.md", "[[C]]\n"));
    changed.push_back(entry("C.md", "[[A|from C]]\n"));
    changed.push_back(entry("E.md", "[[D]] again\n"));
    // The removed list is empty and the parse is given in advance. Preparing must leave the index
    // answering as before until `update` applies the result.
    LinkIndex::Prepared prepared = index.prepare(vault.notes(), changed, {}, LinkIndex::parse(changed));
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(backlinkPairs(index, vault, "A.md"), (Pairs{{"B.md", "A"}, {"D.md", "A"}})) << "preparing changes nothing";
    index.update(vault.notes(), changed, {}, std::move(prepared));

    const LinkIndex fresh(vault);
    for (const Note& note : vault.notes()) {
        SCOPED_TRACE(note.relativePath);
        EXPECT_EQ(index.backlinks(note), fresh.backlinks(note));
        EXPECT_EQ(index.outgoingLinks(note), fresh.outgoingLinks(note));
    }
    // E gains A's Markdown link, shown as "A", and the wikilinks from B and D. D keeps A's link
    // and E's final "[[D]]"; E's intermediate "[[C]]" must not survive.
    EXPECT_EQ(backlinkPairs(index, vault, "E.md"), (Pairs{{"A.md", "A"}, {"B.md", "E"}, {"D.md", "E"}}));
    EXPECT_EQ(backlinkPairs(index, vault, "D.md"), (Pairs{{"A.md", "D"}, {"E.md", "D"}}));
}

}  // namespace

namespace {

using namespace welmora;
using welmora::testing::TempDir;
namespace fs = std::filesystem;

// Notes that come, go and move, a few at a time, among names that collide across folders, in
// letter case and through smart punctuation: after each step the index kept up to date answers
// as one built afresh (backlinks, outgoing links, and where each name leads from each folder).
TEST(LinkIndex, NotesThatComeAndGoAnswerAsAFreshIndex) {
    const std::vector<std::string> folders = {"", "a/", "b/", "a/c/"};
    const std::vector<std::string> names = {"alpha", "Alpha", "beta", "Don't panic", "Don’t panic", "gamma", "gamma 2", "delta"};
    // A fixed seed makes every run pick the same files and steps, so a failure can be repeated.
    std::mt19937 random(20261215);
    auto pick = [&](const auto& from) { return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)]; };
    auto text = [&] {
        std::string out = "# Note\n\n";
        for (int i = 0; i < 4; ++i) {
            switch (std::uniform_int_distribution<int>(0, 3)(random)) {
                case 0: out += "[[" + pick(names) + "]] "; break;
                case 1: out += "[[" + pick(folders) + pick(names) + "|shown]] "; break;
                case 2: out += "[md](" + pick(folders) + pick(names) + ".md) "; break;
                default: out += "[[missing " + pick(names) + "]] "; break;
            }
        }
        return out + "\n";
    };
    TempDir dir;
    // Names are picked at random from 10 suffixes, so some writes overwrite a file an earlier one
    // made.
    for (int i = 0; i < 40; ++i) dir.write(pick(folders) + pick(names) + " " + std::to_string(i % 10) + ".md", text());
    Vault vault(dir.path());
    LinkIndex index(vault);
    for (int step = 0; step < 60; ++step) {
        std::vector<std::string> paths;
        // Each step does one to three things: writes a new or existing path, removes an existing
        // note, or moves one to a fresh path. Every path touched goes into `paths`.
        for (int n = std::uniform_int_distribution<int>(1, 3)(random); n > 0; --n) {
            const std::string existing = vault.notes()[std::uniform_int_distribution<std::size_t>(0, vault.notes().size() - 1)(random)].relativePath;
            const std::string fresh = pick(folders) + pick(names) + ".md";
            switch (std::uniform_int_distribution<int>(0, 2)(random)) {
                case 0: dir.write(fresh, text()); paths.push_back(fresh); break;
                case 1: fs::remove(dir / existing); paths.push_back(existing); break;
                default:
                    // A move onto a name that already exists is skipped, so the rename never
                    // replaces another note.
                    if (fs::exists(dir / fresh)) break;
                    fs::create_directories((dir / fresh).parent_path());
                    fs::rename(dir / existing, dir / fresh);
                    paths.insert(paths.end(), {existing, fresh});
                    break;
            }
        }
        const Vault::Change change = vault.update(paths);
        std::vector<NoteText> changed;
        for (const std::string& path : paths) {
            // Only paths that are still notes after the update, and whose files can be read, are
            // passed as changed. Removals reach the index through `change.removed`.
            if (const Note* note = vault.note(path)) {
                if (std::optional<std::string> body = files::tryReadTextFile(note->url)) changed.push_back({*note, Frontmatter::parse(*body)});
            }
        }
        index.update(vault.notes(), changed, change.removed);
        const LinkIndex fresh(vault);
        SCOPED_TRACE("step " + std::to_string(step));
        for (const Note& note : vault.notes()) {
            ASSERT_EQ(index.backlinks(note), fresh.backlinks(note)) << note.relativePath;
            ASSERT_EQ(index.outgoingLinks(note), fresh.outgoingLinks(note)) << note.relativePath;
        }
        for (const std::string& folder : folders) {
            // A note that is not in the vault, placed in each folder, so the folder preference in
            // `resolve` is tried from every folder.
            const Note from{dir / (folder + "x.md"), folder + "x.md"};
            for (const std::string& name : names) {
                // The targets are a bare name, a path in this folder, a name with its extension,
                // and a path under "A/", which matches the vault's "a/" only without regard to
                // case.
                for (const std::string& target : {name, folder + name, name + ".md", std::string("A/") + name}) {
                    ASSERT_EQ(index.resolve(target, &from), fresh.resolve(target, &from)) << target << " from " << folder;
                }
            }
        }
    }
}

// A long run of notes coming and going one at a time on a small vault, each new note linking to
// the one before it and to a name that notes in several folders share, which now and then gains
// or loses a note: the lookup tables fill up and are made anew many times over, and the places
// of notes that went are taken by later ones. At every step the index answers as one built afresh.
TEST(LinkIndex, ALongRunOfNotesComingAndGoingAnswersAsAFreshIndex) {
    TempDir dir;
    writeAll(dir, {{"Hub.md", "[[Note 0]] [[shared]]\n"}, {"a/shared.md", "[[Hub]]\n"}, {"b/Shared.md", "[[Note 3]] [m](../Hub.md)\n"}});
    Vault vault(dir.path());
    LinkIndex index(vault);
    const std::string folders[] = {"a/", "b/", ""};
    std::vector<std::string> living;
    for (int i = 0; i < 300; ++i) {
        std::vector<std::string> paths;
        // Note i goes into one of three folders in turn and links back to note i−1. For i = 0 that
        // is "Note -1", a target that never resolves.
        const std::string path = folders[i % 3] + "Note " + std::to_string(i) + ".md";
        dir.write(path, "[[Note " + std::to_string(i - 1) + "]] [[shared|the shared one]] [[Hub]]\n");
        paths.push_back(path);
        living.push_back(path);
        // At most four new notes stay alive. Each step past the fourth removes the oldest, whose
        // place later notes can take.
        if (living.size() > 4) {
            fs::remove(dir / living.front());
            paths.push_back(living.front());
            living.erase(living.begin());
        }
        // Every 40th step adds or removes c/SHARED.md, which changes which note the shared name
        // reaches.
        if (i % 40 == 39) {
            // A note of the shared name, in a letter case of its own, comes or goes.
            const std::string shared = "c/SHARED.md";
            if (fs::exists(dir / shared))
                fs::remove(dir / shared);
            else
                dir.write(shared, "[[Note " + std::to_string(i) + "]]\n");
            paths.push_back(shared);
        }
        const Vault::Change change = vault.update(paths);
        std::vector<NoteText> changed;
        // Only the notes the vault reports as added are parsed. Here no note changes in place, so
        // that covers every new text.
        for (const Note& note : change.added) changed.push_back({note, Frontmatter::parse(*files::tryReadTextFile(note.url))});
        index.update(vault.notes(), changed, change.removed);

        // The check runs at every seventh step, at each change of the shared name, and at the step
        // right after one.
        if (i % 7 != 6 && i % 40 != 39 && i % 40 != 0) continue;  // each change of the shared name, and every seventh step
        SCOPED_TRACE("step " + std::to_string(i));
        const LinkIndex fresh(vault);
        for (const Note& note : vault.notes()) {
            ASSERT_EQ(index.backlinks(note), fresh.backlinks(note)) << note.relativePath;
            ASSERT_EQ(index.outgoingLinks(note), fresh.outgoingLinks(note)) << note.relativePath;
        }
        for (const std::string& folder : folders) {
            const Note from{dir / (folder + "x.md"), folder + "x.md"};
            // "Note i" has just arrived and "Note i−4" has just gone, so both the newest and the
            // freshly vacated names are resolved.
            for (const std::string& target : {std::string("shared"), std::string("Note ") + std::to_string(i), std::string("Note ") + std::to_string(i - 4),
                                              std::string("c/shared"), std::string("Hub")})
                ASSERT_EQ(index.resolve(target, &from), fresh.resolve(target, &from)) << target << " from " << folder;
        }
    }
}

}  // namespace

namespace {

using namespace welmora;
using welmora::testing::TempDir;
namespace fs = std::filesystem;

// The index as kept between runs: its notes' parses and resolution, and (`withTargets`) its
// table of target keys, taken out and put back into an empty index, which resolves nothing again.
LinkIndex restoredCopy(const LinkIndex& index, const Vault& vault, bool withTargets) {
    // One parse per note, in vault order, so the restore can pair each parse with its note by
    // position.
    std::vector<std::optional<LinkIndex::Parsed>> parsed;
    for (const Note& note : vault.notes()) parsed.push_back(index.parsedOf(note.relativePath));
    std::optional<std::vector<LinkIndex::Resolution>> kept = index.resolutions(vault.notes());
    EXPECT_TRUE(kept.has_value());
    std::optional<LinkIndex::KeptTargets> targets = index.keptTargets(vault.notes());
    EXPECT_TRUE(targets.has_value());
    LinkIndex restored;
    EXPECT_TRUE(restored.restore(vault.root(), vault.notes(), std::move(parsed), kept ? std::move(*kept) : std::vector<LinkIndex::Resolution>(),
                                 withTargets && targets ? &*targets : nullptr));
    return restored;
}

// A restored index answers as the one it was taken from, and so does every update after it:
// notes that come, go and change, whose names collide across folders and letter case, with
// wikilinks, Markdown links and a note that is not UTF-8. Each step starts from a restored copy.
TEST(LinkIndex, ARestoredIndexAndItsUpdatesAnswerAsAFreshIndex) {
    const std::vector<std::string> names = {"a/one.md", "b/One.md", "two.md", "a/two.md", "three.md", "b/four.md"};
    std::mt19937 random(20261215);
    auto pick = [&](const auto& from) { return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)]; };
    auto text = [&] {
        std::string out;
        for (int i = 0; i < 4; ++i) {
            const std::string name = pick(names);
            switch (std::uniform_int_distribution<int>(0, 3)(random)) {
                // Removing ".md" gives a path target such as "a/one". The next case uses only the
                // stem, which leaves the choice to name resolution.
                case 0: out += "[[" + name.substr(0, name.size() - 3) + "]] "; break;
                case 1: out += "[[" + fs::path(name).stem().string() + "|shown]] "; break;
                // One Markdown link climbs one folder up and one stays level. Depending on the
                // source folder, either may miss.
                case 2: out += "[md](../" + name + ") [md](" + name + ") "; break;
                default: out += "[[missing]] "; break;
            }
        }
        return out + "\n";
    };
    TempDir dir;
    for (const std::string& name : names) dir.write(name, text());
    dir.write("bad.md", "not \xff UTF-8 [[two]]");
    Vault vault(dir.path());
    LinkIndex index(vault);
    // An empty resolution list does not fit a vault that has notes, so the restore fails.
    EXPECT_FALSE(LinkIndex().restore(vault.root(), vault.notes(), {}, {})) << "a resolution that does not fit is refused";
    {
        // A table of target keys that does not fit the notes is refused too.
        const std::optional<LinkIndex::KeptTargets> kept = index.keptTargets(vault.notes());
        // The spoils below need a table with at least one target and one named note.
        ASSERT_TRUE(kept && !kept->targets.empty() && !kept->named.empty());
        EXPECT_FALSE(index.keptTargets({})) << "not the index's note list";
        // The note count is the first index past the end of the note list.
        const std::uint32_t past = static_cast<std::uint32_t>(vault.notes().size());
        // Each spoil breaks one rule of the table: a note index past the list, a key offset past
        // the keys, a named run longer than the named notes, or a hash that does not match its
        // key. The restore must refuse each of them.
        const std::vector<std::pair<const char*, std::function<void(LinkIndex::KeptTargets&)>>> spoilers = {
            {"a note past the list", [&](auto& t) { t.named.front() = past; }},
            {"a path's note past the list", [&](auto& t) { t.targets.front().byPath = past; }},
            {"a key past the keys", [&](auto& t) { t.targets.back().keyOffset = static_cast<std::uint32_t>(t.keys.size()); }},
            {"a run past the names", [&](auto& t) { t.targets.back().namedCount = static_cast<std::uint32_t>(t.named.size() + 1); }},
            {"a key under another hash", [&](auto& t) { t.targets.front().hash ^= 1; }},
        };
        for (const auto& [what, spoil] : spoilers) {
            LinkIndex::KeptTargets spoiled = *kept;
            spoil(spoiled);
            const std::optional<std::vector<LinkIndex::Resolution>> resolved = index.resolutions(vault.notes());
            ASSERT_TRUE(resolved);
            EXPECT_FALSE(LinkIndex().restore(vault.root(), vault.notes(), {}, *resolved, &spoiled)) << what;
        }
    }
    for (int step = 0; step < 40; ++step) {
        // Every step starts from a restored copy. Every fourth step restores without the target
        // table.
        index = restoredCopy(index, vault, step % 4 != 3);
        {
            const LinkIndex fresh(vault);
            for (const Note& note : vault.notes()) {
                ASSERT_EQ(index.backlinks(note), fresh.backlinks(note)) << note.relativePath << " restored at step " << step;
                ASSERT_EQ(index.outgoingLinks(note), fresh.outgoingLinks(note)) << note.relativePath;
            }
        }
        std::vector<std::string> paths;
        for (int n = std::uniform_int_distribution<int>(1, 2)(random); n > 0; --n) {
            const std::string path = pick(names);
            // A path that exists is removed one time in three; otherwise it is written, whether
            // new or old.
            if (fs::exists(dir / path) && std::uniform_int_distribution<int>(0, 2)(random) == 0)
                fs::remove(dir / path);
            else
                dir.write(path, text());
            paths.push_back(path);
        }
        const Vault::Change change = vault.update(paths);
        std::vector<NoteText> changed;
        for (const std::string& path : paths)
            if (const Note* note = vault.note(path)) changed.push_back({*note, Frontmatter::parse(*files::tryReadTextFile(note->url))});
        index.update(vault.notes(), changed, change.removed);
        const LinkIndex fresh(vault);
        for (const Note& note : vault.notes()) {
            ASSERT_EQ(index.backlinks(note), fresh.backlinks(note)) << note.relativePath << " after step " << step;
            ASSERT_EQ(index.outgoingLinks(note), fresh.outgoingLinks(note)) << note.relativePath;
        }
        for (const std::string& name : names) {
            // Resolving from a/ makes the folder preference decide between a/one.md and b/One.md,
            // and between two.md and a/two.md.
            const Note from{dir / "a/x.md", "a/x.md"};
            const std::string stem = fs::path(name).stem().string();
            ASSERT_EQ(index.resolve(stem, &from), fresh.resolve(stem, &from)) << stem;
        }
    }
}

}  // namespace
