/*
 * Tests MentionScanner. unlinkedMentions finds plain-text occurrences of other notes' names in one
 * note's body that the note does not already link, and reports each target with a count, most
 * mentioned first and ties by path. linkMentions turns one name's occurrences into wiki links. A
 * NameTable holds names worked out for one vault's note list, and can be carried from a previous
 * table through a Vault::Change. Several tests require a carried table to compare equal to a
 * freshly built one and to give the same answers. Others cover descriptor shortage, stop requests,
 * and a random comparison against one case-insensitive regular expression.
 */
#include "kit/vault/mention_scanner.hpp"

#include "kit/support/error.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/vault.hpp"
#include "kit/support/regex.hpp"
#include "kit/support/text.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

using welmora::LinkIndex;
using welmora::Mention;
using welmora::Vault;
using welmora::testing::TempDir;
namespace MentionScanner = welmora::MentionScanner;

TEST(MentionScanner, UnlinkedMentions) {
    struct Case {
        const char* label;
        std::map<std::string, std::string> files;  // the searched note is "Searcher.md"
        std::vector<Mention> expected;
    };
    // Each expectation is {target path, name, count}. Worked examples: in "machine learning helps
    // the machine" the longer name takes the first spot, so Machine counts only once. In the fruit
    // case, Banana 5 and Apple 2 come first, and then Date and z/Cherry, both at 1, come in path
    // order. "AI" and "Go" have under three characters and are never sought. "Ideas" shared by a/
    // and b/ is sought only once [[a/Ideas]] links one of them.
    const Case cases[] = {
        {"itself, linked notes and frontmatter are never reported; case is ignored",
         {{"Searcher.md", "---\ntitle: Gamma Ray\n---\nThe Searcher reads project alpha and PROJECT ALPHA.\n"
                          "[[Beta Plan#Intro|plan]] but beta plan again, and ![[Delta Deck]] delta deck.\n"},
          {"Project Alpha.md", ""}, {"Beta Plan.md", ""}, {"Delta Deck.md", ""}, {"Gamma Ray.md", ""}},
         {{"Project Alpha.md", "Project Alpha", 2}}},
        {"names shorter than three characters are never sought",
         {{"Searcher.md", "AI and Go, then ai again."}, {"AI.md", ""}, {"notes/Go.md", ""}},
         {}},
        {"a name shared by two notes in any case is never sought",
         {{"Searcher.md", "Some ideas here."}, {"a/Ideas.md", ""}, {"b/ideas.md", ""}},
         {}},
        {"a linked namesake leaves the other eligible",
         {{"Searcher.md", "See [[a/Ideas]]; more ideas here."}, {"a/Ideas.md", ""}, {"b/ideas.md", ""}},
         {{"b/ideas.md", "ideas", 1}}},
        {"a longer name wins over one it begins with",
         {{"Searcher.md", "machine learning helps the machine"}, {"Machine Learning.md", ""}, {"Machine.md", ""}},
         {{"Machine Learning.md", "Machine Learning", 1}, {"Machine.md", "Machine", 1}}},
        {"code and links are taken out; tilde fences are not",
         {{"Searcher.md", "```\nwidget\n```\n`widget` [[Other|widget]] ![[Widget diagram.png]] [widget](x.md) "
                          "![widget](w.png)\n~~~\nwidget\n~~~\n"},
          {"Widget.md", ""}},
         {{"Widget.md", "Widget", 1}}},
        {"word boundaries and literal punctuation",
         {{"Searcher.md", "An artist at the party. The budget (2024) draft. Why? no. Why?x"},
          {"Art.md", ""}, {"Budget (2024) Draft.md", ""}, {"Why?.md", ""}},
         {{"Budget (2024) Draft.md", "Budget (2024) Draft", 1}, {"Why?.md", "Why?", 1}}},
        {"only the first word of a name is filtered; the rest must match as written",
         {{"Searcher.md", "brand-new york trip; a York Trip"}, {"New York Trip.md", ""}, {"York Trip Notes.md", ""}},
         {{"New York Trip.md", "New York Trip", 1}}},
        {"most mentioned first, equal counts by path",
         {{"Searcher.md", "apple banana banana banana cherry date apple banana banana"},
          {"Apple.md", ""}, {"Banana.md", ""}, {"z/Cherry.md", ""}, {"Date.md", ""}},
         {{"Banana.md", "Banana", 5}, {"Apple.md", "Apple", 2}, {"Date.md", "Date", 1}, {"z/Cherry.md", "Cherry", 1}}},
        {"letters outside ASCII",
         {{"Searcher.md", "Ein CAFÉ am Fluss, das café."}, {"Café.md", ""}},
         {{"Café.md", "Café", 2}}},
        {"past the first word the search folds case fully, and a match counts where its lowercase is the name's",
         {{"Searcher.md", "We met at the NEW STRASSE corner, then new straße again."}, {"New Straße.md", ""}},
         {{"New Straße.md", "New Straße", 1}}},
        {"a note that is not UTF-8 gives nothing", {{"Searcher.md", "widget \xff"}, {"Widget.md", ""}}, {}},
    };
    // Each case gets a fresh vault and LinkIndex. The search runs once without a table and once
    // with a NameTable of the same vault, and both must give the expected list.
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& [path, content] : c.files) dir.write(path, content);
        Vault vault(dir.path());
        LinkIndex links(vault);
        const welmora::Note* searched = vault.note("Searcher.md");
        // vault.note gives a null pointer for an unknown path, and ASSERT ends the case before it
        // is dereferenced.
        ASSERT_NE(searched, nullptr) << c.label;
        EXPECT_EQ(MentionScanner::unlinkedMentions(*searched, vault, links), c.expected) << c.label;
        // The names worked out once for the note list give the same answer.
        const MentionScanner::NameTable names(vault);
        EXPECT_EQ(MentionScanner::unlinkedMentions(*searched, vault, links, &names), c.expected) << c.label << " (name table)";
    }
}

TEST(MentionScanner, ANameTableOfAnotherNoteListIsNotUsed) {
    TempDir dir;
    dir.write("Searcher.md", "Widget and gadget.");
    dir.write("Widget.md", "");
    Vault before(dir.path());
    // The table is built before Gadget.md exists, so it belongs to a different note list than the
    // vault searched below.
    const MentionScanner::NameTable stale(before);
    dir.write("Gadget.md", "");
    Vault vault(dir.path());
    LinkIndex links(vault);
    const std::vector<Mention> expected{{"Gadget.md", "Gadget", 1}, {"Widget.md", "Widget", 1}};
    // Gadget is found although the stale table never knew it, so the table is ignored rather than
    // trusted. The two counts of 1 are ordered by path, Gadget.md before Widget.md.
    EXPECT_EQ(MentionScanner::unlinkedMentions(*vault.note("Searcher.md"), vault, links, &stale), expected);
}

// Out of descriptors, nothing is known of what a note mentions: the search fails with an error
// that says so, where it answered that the note mentions nothing. A note that is not text still
// mentions nothing.
TEST(MentionScanner, ANoteThatCannotBeReadForNowIsNoNoteWithoutMentions) {
    TempDir dir;
    dir.write("Searcher.md", "Widget and gadget.");
    dir.write("Widget.md", "");
    Vault vault(dir.path());
    LinkIndex links(vault);
    const MentionScanner::NameTable names(vault);
    const welmora::Note& searcher = *vault.note("Searcher.md");
    bool temporary = false;
    // The search runs while descriptors are exhausted. Only an IOError that reports itself
    // temporary sets the flag.
    welmora::testing::withoutDescriptors([&] {
        try {
            (void)MentionScanner::unlinkedMentions(searcher, vault, links, &names);
        } catch (const welmora::IOError& error) {
            temporary = error.isTemporary();
        }
    });
    EXPECT_TRUE(temporary);
    // With descriptors back, the same table gives Widget once. "gadget" is not counted because no
    // Gadget.md exists.
    EXPECT_EQ(MentionScanner::unlinkedMentions(searcher, vault, links, &names), (std::vector<Mention>{{"Widget.md", "Widget", 1}}));
    // The Note obtained earlier now yields nothing for bytes that are not UTF-8. So the body is
    // read when the search runs, and bad text gives an empty list, not an error.
    dir.write("Searcher.md", "Widget \xff");
    EXPECT_TRUE(MentionScanner::unlinkedMentions(searcher, vault, links, &names).empty());
}

// A table made from the previous note list's table, after notes came, went and moved, answers
// as one made afresh.
TEST(MentionScanner, ANameTableCarriedOverANoteListChangeAnswersAsAFreshOne) {
    TempDir dir;
    dir.write("Searcher.md", "Widget, gadget, sprocket and gizmo; a gizmo.");
    dir.write("Widget.md", "");
    dir.write("b/Sprocket.md", "");
    // "Ab" has two characters, so it never becomes a sought name in either note list.
    dir.write("Ab.md", "");
    Vault before(dir.path());
    const MentionScanner::NameTable previous(before);
    dir.write("Gadget.md", "");
    dir.write("a/Gizmo.md", "");
    std::filesystem::remove(dir / "Widget.md");
    std::filesystem::rename(dir / "b/Sprocket.md", dir / "Sprocket.md");
    Vault after(dir.path());
    LinkIndex links(after);
    // The carried table is built from the old table and both note lists. Between them, Gadget and
    // a/Gizmo were added, Widget removed, and Sprocket moved from b/ to the root.
    const MentionScanner::NameTable carried(previous, before, after);
    // Gizmo is counted 2 for "gizmo; a gizmo". Sprocket appears at its new path, and Widget is
    // gone. Ties at 1 are ordered Gadget.md before Sprocket.md.
    const std::vector<Mention> expected{{"a/Gizmo.md", "Gizmo", 2}, {"Gadget.md", "Gadget", 1}, {"Sprocket.md", "Sprocket", 1}};
    EXPECT_EQ(MentionScanner::unlinkedMentions(*after.note("Searcher.md"), after, links), expected);
    EXPECT_EQ(MentionScanner::unlinkedMentions(*after.note("Searcher.md"), after, links, &carried), expected);
}

// Random creates, deletes and moves of notes and folders, with names that differ in letter case
// only and equal names in different folders, on a vault large enough for several blocks of
// entries: after each change, the table made from the previous one equals one made afresh, and
// the previous table is left as it was.
TEST(MentionScanner, ANameTableFollowingChangesEqualsAFreshOne) {
    namespace fs = std::filesystem;
    TempDir dir;
    // "a" and "A" differ only in case, and "x9" and "x10" sort differently as text than as
    // numbers.
    const std::vector<std::string> folders = {"", "a", "A", "a/b", "x9", "x10"};
    // "Widget" and "widget" are case-only twins, and "ab" is too short to be sought, so some
    // changes touch notes the table never holds.
    const std::vector<std::string> names = {"Widget", "widget", "Gadget 2", "Gadget 10", "ab", "\xc3\x84rger", "Sprocket"};
    // A fixed seed makes every run replay the same sequence of changes.
    std::mt19937 random(20261215);
    auto pick = [&](const auto& from) { return from[random() % from.size()]; };
    auto randomPath = [&] {
        const std::string folder = pick(folders);
        return (folder.empty() ? "" : folder + "/") + pick(names) + ".md";
    };
    // 600 notes spread over seven bulk folders make the table large enough to span several blocks
    // of entries.
    for (int i = 0; i < 600; ++i) dir.write("bulk" + std::to_string(i % 7) + "/Note " + std::to_string(i) + ".md", "");
    for (int i = 0; i < 20; ++i) dir.write(randomPath(), "");

    auto vault = std::make_unique<Vault>(dir.path());
    auto table = std::make_shared<const welmora::MentionScanner::NameTable>(*vault);
    for (int step = 0; step < 150; ++step) {
        std::vector<std::string> touched;
        const auto& notes = vault->notes();
        // Every 25th step (step % 25 == 24) is forced to the bulk-creation kind. Other steps pick
        // kinds 0 to 3 at random.
        const int kind = step % 25 == 24 ? 4 : static_cast<int>(random() % 4);
        if (kind == 0) {  // create
            touched.push_back(randomPath());
            dir.write(touched.back(), "");
        } else if (kind == 1) {  // delete
            touched.push_back(pick(notes).relativePath);
            fs::remove(dir / touched.back());
        } else if (kind == 2) {  // move a note
            const std::string from = pick(notes).relativePath, to = randomPath();
            // A skipped step leaves the vault and the table unchanged for the next step.
            if (fs::exists(dir / to)) continue;
            fs::create_directories((dir / to).parent_path());
            fs::rename(dir / from, dir / to);
            touched = {from, to};
        } else if (kind == 3) {  // move a folder with everything below it
            const std::string from = pick(folders), to = pick(folders);
            // The move is skipped if either end is the vault root, the source is gone, the target
            // exists, or the target lies inside the source. A folder cannot be renamed into
            // itself.
            if (from.empty() || to.empty() || !fs::exists(dir / from) || fs::exists(dir / to) || to.starts_with(from + "/"))
                continue;
            fs::create_directories((dir / to).parent_path());
            fs::rename(dir / from, dir / to);
            touched = {from, to};
        } else {  // many notes in one place, in one block, which grows past its size
            const std::string folder = "many" + std::to_string(step);
            for (int i = 0; i < 100; ++i) dir.write(folder + "/Many " + std::to_string(i) + ".md", "");
            // Only the new folder is reported as touched, so changesFor must expand a folder path
            // to the notes below it.
            touched.push_back(folder);
        }
        // The Change is worked out from the old vault and the touched paths, which may name files
        // or folders. The next Vault is derived from the old one plus that change.
        const Vault::Change change = vault->changesFor(touched);
        auto next = std::make_unique<Vault>(*vault, change);
        auto carried = std::make_shared<const welmora::MentionScanner::NameTable>(*table, *vault, change, *next);
        // The carried table must equal one built from scratch for the new note list.
        ASSERT_TRUE(*carried == welmora::MentionScanner::NameTable(*next)) << "step " << step;
        // The previous table must still equal a fresh table of the previous vault, so carrying it
        // over left it as it was.
        ASSERT_TRUE(*table == welmora::MentionScanner::NameTable(*vault)) << "step " << step;
        vault = std::move(next);
        table = std::move(carried);
    }
}

// A table whose every entry goes, and which then gets entries again.
TEST(MentionScanner, ANameTableEmptiedAndFilledAgainEqualsAFreshOne) {
    TempDir dir;
    dir.write("Widget.md", "");
    // "ab" is too short to be sought, so once Widget.md goes the table has no entries at all,
    // which the first step exercises.
    dir.write("ab.md", "");
    auto vault = std::make_unique<Vault>(dir.path());
    auto table = std::make_shared<const welmora::MentionScanner::NameTable>(*vault);
    const std::vector<std::pair<std::string, bool>> steps = {
        {"Widget.md", false}, {"Gadget.md", true}, {"x/Sprocket.md", true}, {"Gadget.md", false}};
    for (const auto& [path, written] : steps) {
        if (written)
            dir.write(path, "");
        else
            std::filesystem::remove(dir / path);
        const Vault::Change change = vault->changesFor({path});
        auto next = std::make_unique<Vault>(*vault, change);
        // Each step carries the table just produced, so the chain goes empty, then refills, then
        // shrinks again.
        table = std::make_shared<const welmora::MentionScanner::NameTable>(*table, *vault, change, *next);
        EXPECT_TRUE(*table == welmora::MentionScanner::NameTable(*next)) << path;
        vault = std::move(next);
    }
}

// The search as one expression of every eligible name, longest first, between word boundaries,
// matching without regard to case, each match counted for the name its lowercase is: what the
// walk over the text must find, checked on random notes and texts. Names share first words,
// begin or end with punctuation, hold underscores, spaces and letters outside ASCII.
TEST(MentionScanner, TheWalkFindsWhatOneExpressionOfAllNamesFinds) {
    const std::vector<std::string> words = {"note", "Note", "new", "york", "trip", "why?", "a_b", "(2024)", "caf\xc3\xa9",
                                            "CAF\xc3\x89", "x", "12", "-", "\xc3\x84rger", "plan", "plans"};
    // Spaces appear three times to weight them. Empty glue and "_" join words into one word, so a
    // name inside them must not match.
    const std::vector<std::string> glue = {" ", " ", " ", "", "-", ", ", ". ", "_", "?", "\n"};
    std::mt19937 random(20261216);
    int roundsFinding = 0;
    auto pick = [&](const auto& from) { return from[random() % from.size()]; };
    auto phrase = [&](std::size_t count) {
        std::string out = pick(words);
        for (std::size_t i = 1; i < count; ++i) out += pick(glue) + pick(words);
        return out;
    };
    // Every ASCII character that is not a letter, digit or space gets a backslash, so "why?" and
    // "(2024)" match literally. Bytes of 0x80 and above pass through unchanged.
    auto escaped = [](const std::string& literal) {
        std::string out;
        for (char c : literal) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x80 && !std::isalnum(u) && c != ' ') out += '\\';
            out += c;
        }
        return out;
    };
    for (int round = 0; round < 60; ++round) {
        TempDir dir;
        std::map<std::string, std::string> lowered;  // eligible name, lowercased -> path
        // A path is skipped when its lowercase was already written. Equal names can still occur in
        // the root and in sub/.
        std::set<std::string> seen;
        const std::string text = phrase(60);
        dir.write("Searcher.md", text);
        for (int n = 0; n < 12; ++n) {
            std::string name = phrase(1 + random() % 3);
            // Slashes and dots would make folders and extensions; such names are not this test's.
            if (name.find_first_of("/.\n") != std::string::npos || welmora::text::graphemeCount(name) < 3) continue;
            const std::string path = (n % 3 == 0 ? "sub/" : "") + name + ".md";
            // n % 3 == 0 puts every third name under sub/, which creates names shared between
            // folders.
            if (!seen.insert(welmora::text::lowercase(path)).second) continue;
            dir.write(path, "");
        }
        Vault vault(dir.path());
        LinkIndex links(vault);
        // The reference: names of three characters or more, once each in any case, not the note itself.
        std::map<std::string, std::vector<std::string>> byKey;
        // Keys are lowercased and then NFC-normalised, so case variants and differently composed
        // forms of one name fall together. A key with two paths is dropped below.
        for (const auto& note : vault.notes()) {
            if (note.relativePath == "Searcher.md" || welmora::text::graphemeCount(note.name()) < 3) continue;
            byKey[welmora::text::nfc(welmora::text::lowercase(note.name()))].push_back(note.relativePath);
        }
        std::vector<std::string> keys;
        for (const auto& [key, paths] : byKey)
            if (paths.size() == 1) keys.push_back(key);
        // The stable sort puts longer names first and keeps map order among equal lengths. Because
        // alternatives are tried in order, the longer name wins at a shared starting point, as the
        // scanner requires.
        std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
            return welmora::text::graphemeCount(a) > welmora::text::graphemeCount(b);
        });
        std::map<std::string, std::size_t> counted;
        if (!keys.empty()) {
            std::string pattern = "\\b(";
            for (std::size_t i = 0; i < keys.size(); ++i) pattern += (i ? "|" : "") + escaped(keys[i]);
            pattern += ")\\b";
            for (const auto& m : welmora::Regex(pattern, welmora::Regex::caseInsensitive).findAll(text)) {
                // A match is mapped back to its key by its own lowercased NFC form, so
                // "CAF\xc3\x89" in the text counts for the key from "caf\xc3\xa9".
                const auto it = byKey.find(welmora::text::nfc(welmora::text::lowercase(m.group(0, text))));
                if (it != byKey.end() && it->second.size() == 1) ++counted[it->second.front()];
            }
        }
        // No word or glue contains brackets or backticks, so the text holds no links or code and
        // the reference can skip removing them.
        std::vector<Mention> expected;
        for (const auto& [path, count] : counted) expected.push_back({path, welmora::Note{{}, path}.name(), count});
        // The counted map is already in path order, so the stable sort by count leaves equal
        // counts ordered by path, as the scanner orders them.
        std::stable_sort(expected.begin(), expected.end(), [](const Mention& a, const Mention& b) { return a.count > b.count; });
        EXPECT_EQ(MentionScanner::unlinkedMentions(*vault.note("Searcher.md"), vault, links), expected)
            << "round " << round << ": " << text;
        roundsFinding += expected.empty() ? 0 : 1;
    }
    // Requiring more than 30 of 60 rounds to find something keeps the comparison from passing on
    // empty lists alone.
    EXPECT_GT(roundsFinding, 30) << "most rounds find something";
}

// A search asked to stop gives nothing, however much it has found.
TEST(MentionScanner, AStoppedSearchGivesNothing) {
    TempDir dir;
    std::string text;
    // 20000 repetitions make a long body, so the search has much to find before it would stop.
    for (int i = 0; i < 20000; ++i) text += "Widget and gadget. ";
    dir.write("Searcher.md", text);
    dir.write("Widget.md", "");
    Vault vault(dir.path());
    LinkIndex links(vault);
    std::stop_source stop;
    // The token has not been asked to stop, so the search finds Widget.
    EXPECT_EQ(MentionScanner::unlinkedMentions(*vault.note("Searcher.md"), vault, links, nullptr, stop.get_token()).size(), 1u);
    // The stop is requested before the call. The search must then return an empty list, never a
    // partial one.
    stop.request_stop();
    EXPECT_TRUE(MentionScanner::unlinkedMentions(*vault.note("Searcher.md"), vault, links, nullptr, stop.get_token()).empty());
}

TEST(MentionScanner, LinkMentions) {
    struct Case {
        const char* name;
        const char* text;
        const char* body;
        std::size_t linked;
    };
    for (const Case& c : {
             // The result keeps the text's own case inside the link, as in [[alpha]] and
             // [[CAF\xc3\x89]]. The linked count covers only new links: here 2, while [[Alpha]]
             // and the inline code stay as they were.
             Case{"Alpha", "Alpha and [[Alpha]] and `Alpha` and alpha.", "[[Alpha]] and [[Alpha]] and `Alpha` and [[alpha]].", 2},
             Case{"Nothing", "Alpha and beta.", "Alpha and beta.", 0},
             Case{"Alpha", "```\nAlpha\n```\nAlpha [Alpha](a.md) ![x](Alpha.png)", "```\nAlpha\n```\n[[Alpha]] [Alpha](a.md) ![x](Alpha.png)", 1},
             Case{"Alpha", "[x](y)Alpha", "[x](y)[[Alpha]]", 1},  // touching a link's edge is fine
             Case{"Art", "artist, art.", "artist, [[art]].", 1},
             Case{"Budget (2024) Draft", "see budget (2024) draft now", "see [[budget (2024) draft]] now", 1},
             Case{"Café", "café and CAFÉ", "[[café]] and [[CAFÉ]]", 2},
             Case{"", "Alpha beta", "Alpha beta", 0},  // an empty name must not write "[[]]" at every word edge
         }) {
        // The result carries the rewritten body and the number of links it added.
        auto result = MentionScanner::linkMentions(c.name, c.text);
        EXPECT_EQ(result.body, c.body) << c.name << " in " << c.text;
        EXPECT_EQ(result.linked, c.linked) << c.name << " in " << c.text;
    }
}

TEST(Mention, JSONForm) {
    Mention m{"a/B.md", "B", 3};
    nlohmann::json j = m;
    // The JSON keys are targetPath, name and count, and the value reads back equal to the
    // original.
    EXPECT_EQ(j, nlohmann::json::parse(R"({"targetPath":"a/B.md","name":"B","count":3})"));
    EXPECT_EQ(j.get<Mention>(), m);
    // A JSON object without "count" fails to convert and throws nlohmann::json::exception.
    EXPECT_THROW(nlohmann::json::parse(R"({"targetPath":"a","name":"b"})").get<Mention>(), nlohmann::json::exception);
}
