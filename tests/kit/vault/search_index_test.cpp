#include "kit/markdown/search_snippet.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace welmora;
using welmora::testing::TempDir;
using Strings = std::vector<std::string>;

Strings hitPaths(const std::vector<SearchResult>& hits) {
    Strings out;
    for (const auto& h : hits) out.push_back(h.relativePath);
    return out;
}

TEST(SearchIndex, BuildsThePrefixMatchExpression) {
    struct Case {
        const char* query;
        const char* expression;
    };
    const Case cases[] = {
        {"Hello, World-Wide 2", "hello* world* wide* 2*"},
        {"R&D notes", "r* d* notes*"},
        {"cats AND dogs", "cats* and* dogs*"},
        {"\"quoted\" (group) title:x ^start -minus NEAR(a b)", "quoted* group* title* x* start* minus* near* a* b*"},
        {"   ?!., ", ""},
        {"", ""},
        {"\u00c9T\u00c9 caf\u00e9", "\u00e9t\u00e9* caf\u00e9*"},
        {"\xff\xfe broken", "broken*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(SearchIndex::ftsQuery(c.query), c.expression);
    }
}

class SearchIndexVault : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("Projects.md", "---\ntitle: Projects\n---\nA list of what we build.\n");
        dir.write("cats.md", "Cats and dogs live together. The cat sleeps.\n");
        dir.write("dogs.md", "Dogs bark. Dogs dogs dogs everywhere dogs.\n");
        dir.write("numbered.md", "---\ntitle: 42\n---\nA numbered title about llamas.\n");
        dir.write("empty title.md", "---\ntitle: \"\"\n---\nAn empty title about llamas.\n");
        dir.write("folderword/plain.md", "Only ordinary words here.\n");
        dir.write("long.md",
                  "Start of a long body with many words before the rare zebra appears in the middle of it and "
                  "then many more words follow after it until the end.\n");
        dir.write("broken.md", std::string("zebra \xff\xfe not UTF-8"));
        dir.write("fm.md", "---\ntitle: Frontmatter only\nsecretword: hidden\n---\nBody text.\n");
    }
    TempDir dir;
};

TEST_F(SearchIndexVault, FindsPrefixesInTitlesAndBodiesButNeverInPaths) {
    Vault vault(dir.path());
    SearchIndex index;
    ASSERT_TRUE(index.available());
    index.rebuild(vault);
    struct Case {
        const char* query;
        Strings paths;  // sorted, when order is not the point
    };
    const Case cases[] = {
        {"proj", {"Projects.md"}},
        {"PROJECTS", {"Projects.md"}},
        {"folderword", {}},
        {"plain", {"folderword/plain.md"}},
        {"zebra", {"long.md"}},
        {"llama", {"empty title.md", "numbered.md"}},
        {"cats dogs", {"cats.md"}},
        {"cats and dogs", {"cats.md"}},
        {"secretword", {}},
        {"frontmatter", {"fm.md"}},
        {"...", {}},
        {"\"unbalanced", {}},
        {"NOT", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Strings found = hitPaths(index.search(c.query, 50));
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.paths);
    }
}

TEST_F(SearchIndexVault, RanksBestFirstAndHonoursTheLimit) {
    Vault vault(dir.path());
    SearchIndex index;
    index.rebuild(vault);
    EXPECT_EQ(hitPaths(index.search("dogs", 50)), (Strings{"dogs.md", "cats.md"}));
    EXPECT_EQ(hitPaths(index.search("dogs", 1)), (Strings{"dogs.md"}));
    EXPECT_TRUE(index.search("dogs", 0).empty());
    EXPECT_EQ(index.search("dogs", -1).size(), 2u);
}

TEST_F(SearchIndexVault, TitlesComeFromFrontmatterStringsElseTheFileName) {
    Vault vault(dir.path());
    SearchIndex index;
    index.rebuild(vault);
    struct Case {
        const char* query;
        const char* title;
    };
    const Case cases[] = {
        {"list what we build", "Projects"},
        {"numbered title", "numbered"},
        {"empty title about", ""},
        {"sleeps", "cats"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto hits = index.search(c.query, 50);
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].title, c.title);
    }
}

TEST_F(SearchIndexVault, SnippetsAreRawBodyTextCutWithAnEllipsis) {
    dir.write("html.md", "Some <b>bold</b> & \"quoted\" tokenmarker text.\n");
    Vault vault(dir.path());
    SearchIndex index;
    index.rebuild(vault);
    auto zebra = index.search("zebra", 50);
    ASSERT_EQ(zebra.size(), 1u);
    const std::string& snippet = zebra[0].snippet;
    EXPECT_NE(snippet.find("rare zebra"), std::string::npos) << snippet;
    EXPECT_TRUE(snippet.ends_with("\u2026")) << snippet;
    EXPECT_EQ(snippet.find("follow"), std::string::npos) << "at most 12 words: " << snippet;
    EXPECT_EQ(snippet.find("..."), std::string::npos) << snippet;

    auto html = index.search("tokenmarker", 50);
    ASSERT_EQ(html.size(), 1u);
    EXPECT_EQ(html[0].snippet, "Some <b>bold</b> & \"quoted\" tokenmarker text.\n");
}

// The window's search list shows a hit's snippet read as prose (MarkdownText::snippetText): where
// the index cuts a note with footnotes, its references and definitions read as the reader shows
// them (the numbers left out, a definition's text without its marker), whether the words found
// stand in the body, in a footnote's text or in a footnote's line that wraps.
TEST(SearchIndex, SnippetsOfNotesWithFootnotesReadAsTheReaderShowsThem) {
    TempDir dir;
    dir.write("Harbor.md",
              "The harbor study[^1] found that lanterns burned longer[^long-note] in the winter months.\n\n"
              "More prose about the bridge and the stone, and the river past it.\n\n"
              "[^1]: Footnote about the harbor survey, with its sources listed.\n"
              "[^long-note]: A longer footnote that wraps over\n"
              "    a second line about lanterns and ledgers.\n");
    Vault vault(dir.path());
    SearchIndex index;
    index.rebuild(vault);
    struct Case {
        const char* query;
        const char* shown;
    };
    const Case cases[] = {
        {"winter", "\u2026longer in the winter months. More prose about the bridge\u2026"},
        {"survey", "\u2026" "Footnote about the harbor survey, with its sources listed. A\u2026"},
        {"sources", "\u2026" "Footnote about the harbor survey, with its sources listed. A\u2026"},
        {"wraps", "\u2026" "A longer footnote that wraps over a second line about lanterns and\u2026"},
        {"ledgers", "\u2026longer footnote that wraps over a second line about lanterns and ledgers."},
    };
    for (const Case& c : cases) {
        const std::vector<SearchResult> hits = index.search(c.query, 50);
        ASSERT_EQ(hits.size(), 1u) << c.query;
        const std::string shown = MarkdownText::snippetText(hits[0].snippet);
        EXPECT_EQ(shown, c.shown) << c.query << ", the index's snippet: " << hits[0].snippet;
        EXPECT_EQ(shown.find("[^"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("]:"), std::string::npos) << shown;
    }
}

TEST_F(SearchIndexVault, RebuildReplacesTheWholeContent) {
    Vault vault(dir.path());
    SearchIndex index;
    index.rebuild(vault);
    index.rebuild(vault);
    EXPECT_EQ(index.search("dogs", -1).size(), 2u) << "a second rebuild must not duplicate notes";
    std::filesystem::remove(dir / "dogs.md");
    vault.reindex();
    index.rebuild(vault);
    EXPECT_EQ(hitPaths(index.search("dogs", 50)), (Strings{"cats.md"}));

    TempDir empty;
    Vault nothing(empty.path());
    index.rebuild(nothing);
    EXPECT_TRUE(index.search("cats", 50).empty());
}

TEST(SearchIndex, AnEmptyIndexAnswersNothing) {
    SearchIndex index;
    EXPECT_TRUE(index.available());
    EXPECT_TRUE(index.search("anything", 50).empty());
}

}  // namespace

namespace {

using Ranks = std::vector<std::pair<std::string, double>>;

// SQLite's own bm25 over the notes' texts as they are now, the rows inserted in vault order.
class SQLiteRanking {
public:
    explicit SQLiteRanking(const VaultSnapshot& snapshot) {
        sqlite3_open(":memory:", &db_);
        sqlite3_exec(db_, "CREATE VIRTUAL TABLE notes USING fts5(path UNINDEXED, title, body, tokenize='unicode61');", nullptr,
                     nullptr, nullptr);
        sqlite3_exec(db_, "BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db_, "INSERT INTO notes(path,title,body) VALUES(?,?,?);", -1, &insert, nullptr);
        for (const NoteText& entry : snapshot.notes) {
            sqlite3_reset(insert);
            sqlite3_bind_text(insert, 1, entry.note.relativePath.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, entry.note.name().c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, entry.content->body.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
    }
    ~SQLiteRanking() { sqlite3_close(db_); }
    SQLiteRanking(const SQLiteRanking&) = delete;
    SQLiteRanking& operator=(const SQLiteRanking&) = delete;

    // Every hit of `match` and its rank, best first, equal ranks in row order.
    Ranks hits(const std::string& match) const {
        struct Hit {
            double rank;
            std::int64_t row;
            std::string path;
        };
        std::vector<Hit> hits;
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db_, "SELECT rank, rowid, path FROM notes WHERE notes MATCH ?;", -1, &select, nullptr);
        sqlite3_bind_text(select, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(select) == SQLITE_ROW)
            hits.push_back({sqlite3_column_double(select, 0), sqlite3_column_int64(select, 1),
                            reinterpret_cast<const char*>(sqlite3_column_text(select, 2))});
        sqlite3_finalize(select);
        std::sort(hits.begin(), hits.end(),
                  [](const Hit& a, const Hit& b) { return a.rank != b.rank ? a.rank < b.rank : a.row < b.row; });
        Ranks ranks;
        for (const Hit& hit : hits) ranks.emplace_back(hit.path, hit.rank);
        return ranks;
    }

    // What SQLite's own "ORDER BY rank LIMIT n" gives.
    Strings orderByRank(const std::string& match, int limit) const {
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db_, "SELECT path FROM notes WHERE notes MATCH ? ORDER BY rank LIMIT ?;", -1, &select, nullptr);
        sqlite3_bind_text(select, 1, match.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(select, 2, limit);
        Strings paths;
        while (sqlite3_step(select) == SQLITE_ROW) paths.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
        sqlite3_finalize(select);
        return paths;
    }

private:
    sqlite3* db_ = nullptr;
};

// What SQLite's own "ORDER BY rank LIMIT n" gives over the same rows inserted in vault order.
Strings orderByRank(const VaultSnapshot& snapshot, const std::string& match, int limit) {
    return SQLiteRanking(snapshot).orderByRank(match, limit);
}

}  // namespace

// The bounded ranking keeps SQLite's own order exactly, equal ranks included (many notes of one
// text rank alike), at every limit; and rows updated one by one rank as rebuilt ones do.
TEST(SearchIndex, BoundedRankingKeepsTheOrderOfAFullSortAndUpdatesRankAsARebuild) {
    TempDir dir;
    std::mt19937 random(7);
    const Strings words = {"river", "stone", "maple", "quartz"};
    for (int i = 0; i < 60; ++i) {
        std::string body;
        for (int w = std::uniform_int_distribution<int>(1, 4)(random); w > 0; --w)
            body += words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(random)] + " ";
        dir.write("vault/" + std::string(i % 3 ? "f/" : "") + "n" + std::to_string(i) + ".md", body);
    }
    Vault vault(dir / "vault");
    VaultSnapshot snapshot = VaultSnapshot::read(vault);
    SearchIndex index;
    index.rebuild(snapshot);
    for (const std::string& word : words) {
        for (int limit : {1, 3, 10, 50, 1000}) {
            SCOPED_TRACE(word + " " + std::to_string(limit));
            EXPECT_EQ(hitPaths(index.search(word, limit)), orderByRank(snapshot, word + "*", limit));
        }
    }
    EXPECT_EQ(hitPaths(index.search("river", -1)), orderByRank(snapshot, "river*", 1000));

    // Some notes rewritten on disk and updated one by one, others removed: the same answers as a
    // rebuild of the files as they now are.
    std::vector<NoteText> changed;
    std::vector<std::string> removed;
    for (std::size_t i = 0; i < snapshot.notes.size(); i += 5) {
        const Note& note = snapshot.notes[i].note;
        if (i % 10 == 0) {
            std::filesystem::remove(note.url);
            removed.push_back(note.relativePath);
        } else {
            dir.write("vault/" + note.relativePath, "stone river river maple");
            changed.push_back(NoteText{note, Frontmatter::parse("stone river river maple")});
        }
    }
    index.update(changed, removed);
    vault.reindex();
    SearchIndex rebuilt;
    rebuilt.rebuild(vault);
    for (const std::string& word : words) {
        SCOPED_TRACE(word);
        EXPECT_EQ(index.search(word, 1000), rebuilt.search(word, 1000));
        EXPECT_EQ(index.search(word, 4), rebuilt.search(word, 4));
    }
}

namespace welmora {

struct SearchIndexTestAccess {
    // Every hit of the query with the rank it was ordered by, best first.
    static std::vector<std::pair<std::string, double>> ranks(const SearchIndex& index, std::string_view query) {
        std::lock_guard lock(index.mutex_);
        std::vector<std::pair<std::string, double>> ranks;
        for (const SearchIndex::Ranked& hit : index.ranked(SearchIndex::ftsQuery(query), -1))
            ranks.emplace_back(index.pathByRow_.at(hit.row), hit.rank);
        return ranks;
    }

    // The hits of a search with their snippets made by the index itself, without the table's
    // snippet(); nothing when the index would leave them to the table.
    static std::optional<std::vector<SearchResult>> excerpts(const SearchIndex& index, std::string_view query, int limit) {
        std::lock_guard lock(index.mutex_);
        const std::string match = SearchIndex::ftsQuery(query);
        std::vector<double> frequencies;
        const std::vector<SearchIndex::Ranked> kept = index.ranked(match, limit, &frequencies);
        std::vector<SearchResult> hits;
        if (!index.excerpts(match, kept, frequencies, hits)) return std::nullopt;
        return hits;
    }

    // Lets the database grow no more: every write that needs another page fails as on a full
    // disk (SQLITE_FULL), while the pages it has can still be read and rewritten.
    static void stopGrowing(SearchIndex& index) {
        std::lock_guard lock(index.mutex_);
        sqlite3_stmt* count = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(index.db_, "PRAGMA page_count;", -1, &count, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
        const std::int64_t pages = sqlite3_column_int64(count, 0);
        sqlite3_finalize(count);
        const std::string limit = "PRAGMA max_page_count = " + std::to_string(pages) + ";";
        ASSERT_EQ(sqlite3_exec(index.db_, limit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
};

}  // namespace welmora

namespace {

// The descriptors of this process open on a file of `folder` that has been removed from it.
int removedFilesOpenIn(const std::filesystem::path& folder) {
    int count = 0;
    const std::string prefix = folder.string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(prefix, 0) == 0 && target.ends_with(" (deleted)")) ++count;
    }
    return count;
}

}  // namespace

// The index's pages go to a file in the folder it is given, removed from the folder as soon as
// it is open: nothing shows there while the index lives, nothing is left after it, and the
// answers are those of an index kept in memory, snippets included. A folder that cannot be made
// leaves the pages in memory.
TEST(SearchIndex, KeepsItsPagesInARemovedFileOfItsFolderWithTheAnswersOfOneInMemory) {
    TempDir dir;
    std::mt19937 random(11);
    const Strings words = {"river", "stone", "maple", "quartz", "ember", "lichen", "harbor", "tundra"};
    // Some megabytes of text: more than the page cache the index keeps in memory.
    for (int i = 0; i < 400; ++i) {
        std::string body;
        for (int w = 0; w < 1200; ++w) {
            body += words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(random)];
            body += std::to_string(std::uniform_int_distribution<int>(0, 300)(random)) + " ";
        }
        dir.write("vault/n" + std::to_string(i) + ".md", body);
    }
    dir.write("blocked", "a file where a folder would go");
    const std::filesystem::path pages = dir / "pages";
    Vault vault(dir / "vault");
    const VaultSnapshot snapshot = VaultSnapshot::read(vault);
    SearchIndex inMemory(std::nullopt);
    inMemory.rebuild(snapshot);
    {
        SearchIndex inFile(pages);
        SearchIndex unmade(dir / "blocked/pages");
        ASSERT_TRUE(inFile.available());
        ASSERT_TRUE(unmade.available());
        inFile.rebuild(snapshot);
        unmade.rebuild(snapshot);
        EXPECT_TRUE(std::filesystem::is_directory(pages));
        EXPECT_TRUE(std::filesystem::is_empty(pages));
        EXPECT_GE(removedFilesOpenIn(pages), 1);
        for (const char* query : {"river", "quartz12", "ember3 harbor", "tun", "lichen299", "absent"}) {
            SCOPED_TRACE(query);
            EXPECT_EQ(inFile.search(query, 20), inMemory.search(query, 20));
            EXPECT_EQ(unmade.search(query, 20), inMemory.search(query, 20));
        }
        // Updated in place, then rebuilt (a new file; the old one goes).
        std::vector<NoteText> changed{NoteText{snapshot.notes[3].note, Frontmatter::parse("quartz quartz solitary")}};
        inFile.update(changed, {snapshot.notes[4].note.relativePath});
        inMemory.update(changed, {snapshot.notes[4].note.relativePath});
        EXPECT_EQ(inFile.search("solitary", 5), inMemory.search("solitary", 5));
        EXPECT_EQ(inFile.search("quartz", 50), inMemory.search("quartz", 50));
        const int openBefore = removedFilesOpenIn(pages);
        inFile.rebuild(snapshot);
        EXPECT_EQ(removedFilesOpenIn(pages), openBefore);  // the old database's files are closed
        EXPECT_TRUE(std::filesystem::is_empty(pages));
    }
    EXPECT_EQ(removedFilesOpenIn(pages), 0);
    EXPECT_TRUE(std::filesystem::is_empty(pages));
}

namespace {

Strings pathsOf(const Ranks& ranks, std::size_t limit) {
    Strings paths;
    for (std::size_t i = 0; i < ranks.size() && i < limit; ++i) paths.push_back(ranks[i].first);
    return paths;
}

}  // namespace

// The index ranks with its own copy of the table's row sizes; its order is SQLite's bm25 order
// exactly (equal scores are only equal when both compute the same doubles, and many notes here
// share a text, a length or a word count) for words in nearly every note, in about half of them,
// in a few and in one, for prefixes, several terms, words in titles and bodies, bodies long
// enough for sizes of several bytes; and it stays so after notes are rewritten and removed.
TEST(SearchIndex, RanksInSQLiteBm25OrderOverAGeneratedVault) {
    TempDir dir;
    std::mt19937 random(2026);
    Strings words;
    for (const char* stem : {"amber", "basalt", "cedar", "delta", "ember", "fjord", "garnet", "heron", "indigo", "juniper",
                             "kestrel", "lagoon", "mica", "nectar", "onyx", "prism", "quill", "raven", "sable", "thistle"})
        for (const char* tail : {"", "s", "wood", "ling"}) words.push_back(std::string(stem) + tail);
    // Word i is picked about as often as 1 / (i + 1): a few words in nearly every note, most rare.
    std::vector<double> weights;
    for (std::size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    auto text = [&](int length) {
        std::string out;
        for (int w = 0; w < length; ++w) out += words[pick(random)] + (w % 11 == 10 ? ".\n" : " ");
        return out;
    };
    const std::string shared = text(30);
    for (int i = 0; i < 240; ++i) {
        const int length = i % 7 == 0 ? 300 : std::uniform_int_distribution<int>(1, 60)(random);
        const std::string name = i % 5 == 0 ? words[pick(random)] + " " + std::to_string(i) : "n" + std::to_string(i);
        dir.write("vault/" + std::string(i % 3 ? "f/" : "") + name + ".md", i % 6 == 0 ? shared : text(length));
    }
    // A body of more than 16,383 words (a size of three bytes), its words other than the queried
    // ones so that its snippets stay cheap.
    std::string filler;
    for (int w = 0; w < 17000; ++w) filler += "filler ";
    dir.write("vault/long.md", filler + text(20));
    dir.write("vault/onlyone.md", "xylophone " + text(10));
    const Strings queries = {"amber",        "amb",         "basalt",   "cedarwood", "ember fjord", "heron indigo juniper", "a",
                             "thistle",      "thistleling", "raven raven", "n",     "xylophone",   "xylophone amber",      "absent",
                             "sable prism"};
    auto check = [&](const SearchIndex& index, const VaultSnapshot& snapshot) {
        const SQLiteRanking sqlite(snapshot);
        for (const std::string& query : queries) {
            SCOPED_TRACE(query);
            const Ranks expected = sqlite.hits(SearchIndex::ftsQuery(query));
            EXPECT_EQ(SearchIndexTestAccess::ranks(index, query), expected);  // the very same doubles
            EXPECT_EQ(hitPaths(index.search(query, -1)), pathsOf(expected, expected.size()));
            for (std::size_t limit : {1, 7, 50}) EXPECT_EQ(hitPaths(index.search(query, static_cast<int>(limit))), pathsOf(expected, limit));
        }
    };
    Vault vault(dir / "vault");
    VaultSnapshot snapshot = VaultSnapshot::read(vault);
    SearchIndex index;
    index.rebuild(snapshot);
    ASSERT_GT(hitPaths(index.search("amber", -1)).size(), 200u);
    check(index, snapshot);

    // Rewritten and removed notes, updated row by row: the rows' sizes follow.
    std::vector<NoteText> changed;
    std::vector<std::string> removed;
    for (std::size_t i = 0; i < snapshot.notes.size(); i += 4) {
        const Note& note = snapshot.notes[i].note;
        if (i % 8 == 0) {
            std::filesystem::remove(note.url);
            removed.push_back(note.relativePath);
        } else {
            const std::string body = text(i % 3 == 0 ? 500 : 5);
            dir.write("vault/" + note.relativePath, body);
            changed.push_back(NoteText{note, Frontmatter::parse(body)});
        }
    }
    index.update(changed, removed);
    vault.reindex();
    check(index, VaultSnapshot::read(vault));
}

namespace {

// SQLite's own snippet(notes, 2, '', '', '…', 12) of every hit of `match`, by path, over the notes'
// texts as they are now (titles: the file names).
std::map<std::string, std::string> sqliteSnippets(const VaultSnapshot& snapshot, const std::string& match) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE VIRTUAL TABLE notes USING fts5(path UNINDEXED, title, body, tokenize='unicode61');", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO notes(path,title,body) VALUES(?,?,?);", -1, &insert, nullptr);
    for (const NoteText& entry : snapshot.notes) {
        sqlite3_reset(insert);
        sqlite3_bind_text(insert, 1, entry.note.relativePath.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, entry.note.name().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, entry.content->body.data(), static_cast<int>(entry.content->body.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
    }
    sqlite3_finalize(insert);
    std::map<std::string, std::string> snippets;
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT path, snippet(notes, 2, '', '', '\u2026', 12) FROM notes WHERE notes MATCH ?;", -1, &select,
                       nullptr);
    sqlite3_bind_text(select, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(select) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
        snippets[reinterpret_cast<const char*>(sqlite3_column_text(select, 0))] = text == nullptr ? "" : text;
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return snippets;
}

}  // namespace

// The index makes the kept hits' snippets itself, from the rows read by id, without running the
// match again: byte for byte SQLite's snippet() for words in nearly every note and in one, for
// prefixes and several words (repeated ones too), words in titles only, many hits in long bodies
// cut in sentences, bodies shorter than a snippet, starting with punctuation, or empty, and text
// folded by the tokenizer (case, accents), text all in ASCII and not. Where it cannot (a zero byte in a body) the table makes
// them, with the same answers.
TEST(SearchIndex, MakesTheSnippetsOfSQLiteWithoutRunningTheMatchAgain) {
    TempDir dir;
    std::mt19937 random(4242);
    Strings words;
    for (const char* stem : {"amber", "basalt", "cedar", "delta", "ember", "fjord", "garnet", "heron", "indigo", "juniper",
                             "kestrel", "lagoon", "Caf\u00e9", "\u00c9T\u00c9", "na\u00efve", "Stra\u00dfe", "2026", "raven"})
        for (const char* tail : {"", "s", "wood"}) words.push_back(std::string(stem) + tail);
    std::vector<double> weights;
    for (std::size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    const char* separators[] = {" ", " ", " ", " ", ", ", ". ", ": ", ".\n\n", " - ", "\t", " (", ") ", ":", "."};
    std::uniform_int_distribution<std::size_t> separator(0, std::size(separators) - 1);
    auto text = [&](int length) {
        std::string out;
        for (int w = 0; w < length; ++w) out += words[pick(random)] + separators[separator(random)];
        return out;
    };
    for (int i = 0; i < 150; ++i) {
        const int length = i % 9 == 0 ? 400 : std::uniform_int_distribution<int>(1, 40)(random);
        const std::string name = i % 4 == 0 ? words[pick(random)] + " " + std::to_string(i) : "n" + std::to_string(i);
        std::string body = text(length);
        if (i % 10 == 3) body = "... " + body;
        if (i % 10 == 5) body = "\n\n  " + body + "\n";
        dir.write("vault/" + std::string(i % 3 ? "f/" : "") + name + ".md", body);
    }
    // Every ASCII character but the zero byte between words, as all-ASCII text is cut apart.
    std::string ascii;
    for (int c = 1; c < 128; ++c) ascii += std::string(c % 2 ? "Amber" : "cEdar") + static_cast<char>(c) + "x" + static_cast<char>(c);
    dir.write("vault/ascii.md", ascii);
    dir.write("vault/xylophone title only.md", "");
    dir.write("vault/xylophone punctuation.md", "... !!! ...");
    dir.write("vault/few words.md", "One xylophone here.");
    const char zeroByte[] = "quokka quill\0quokka quiet quip quay quark quoll quota quirk quilt quince quiz quokka quaver";
    dir.write("vault/zero byte.md", std::string_view(zeroByte, sizeof zeroByte - 1));
    Vault vault(dir / "vault");
    const VaultSnapshot snapshot = VaultSnapshot::read(vault);
    SearchIndex index;
    index.rebuild(snapshot);
    ASSERT_GT(index.search("amber", -1).size(), 100u);
    ASSERT_EQ(hitPaths(index.search("amberax", -1)), Strings{"ascii.md"});
    const Strings queries = {"amber", "cedar", "x", "amb",   "a",   "cedar wood", "ember fjord heron", "raven raven", "caf\u00e9", "CAFE",
                             "ete",   "stra",  "2026", "xylophone", "xylophone amber",  "naive",       "n",         "e\u0301te\u0301",
                             "absent"};
    for (const std::string& query : queries) {
        SCOPED_TRACE(query);
        const std::map<std::string, std::string> expected = sqliteSnippets(snapshot, SearchIndex::ftsQuery(query));
        for (int limit : {-1, 7}) {
            const std::vector<SearchResult> hits = index.search(query, limit);
            const std::optional<std::vector<SearchResult>> made = SearchIndexTestAccess::excerpts(index, query, limit);
            if (!hits.empty() && query != "e\u0301te\u0301") {
                ASSERT_TRUE(made.has_value()) << "the index leaves these snippets to the table";
            }
            if (made) {
                EXPECT_EQ(*made, hits);
            }
            if (limit < 0) {
                EXPECT_EQ(hits.size(), expected.size());
            }
            for (const SearchResult& hit : hits) {
                SCOPED_TRACE(hit.relativePath);
                auto it = expected.find(hit.relativePath);
                ASSERT_NE(it, expected.end());
                EXPECT_EQ(hit.snippet, it->second);
            }
        }
    }
    // A zero byte in a body: the table's snippet stops there, and the index asks the table.
    EXPECT_FALSE(SearchIndexTestAccess::excerpts(index, "quokka", 5).has_value());
    const std::vector<SearchResult> zero = index.search("quokka", 5);
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_EQ(zero[0].snippet, sqliteSnippets(snapshot, "quokka*").at("zero byte.md"));
}

namespace {

// A body of `words` words, each `prefix` and a number: a few pages of the table's.
std::string manyWords(const std::string& prefix, int words) {
    std::string body;
    for (int i = 0; i < words; ++i) body += prefix + std::to_string(i) + (i % 12 == 11 ? ".\n" : " ");
    return body;
}

// How often `text` says `what`.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

struct GrowingVault {
    TempDir dir;
    GrowingVault() {
        dir.write("vault/a.md", "alpha stone\n");
        dir.write("vault/b.md", "beta stone\n");
        dir.write("vault/c.md", "---\ntitle: Gamma\n---\ngamma stone\n");
    }
    // Rewrites a.md (the database needs new pages for it), removes b.md and rewrites c.md, each
    // as one update of `index` and on disk.
    void change(SearchIndex& index) const {
        Vault vault(dir / "vault");
        std::vector<NoteText> changed{NoteText{*vault.note("a.md"), std::nullopt}};
        dir.write("vault/a.md", "zebra stone " + manyWords("word", 20000));
        changed[0].read();
        std::filesystem::remove(dir / "vault/b.md");
        index.update(changed, {"b.md"});
        std::vector<NoteText> again{NoteText{*vault.note("c.md"), std::nullopt}};
        dir.write("vault/c.md", "delta stone " + manyWords("term", 3000));
        again[0].read();
        index.update(again, {});
    }
    // What an index built afresh from the notes answers, and the same of `index`.
    void expectAnswersOfAFreshIndex(const SearchIndex& index) const {
        SearchIndex fresh;
        fresh.rebuild(Vault(dir / "vault"));
        for (const char* query : {"zebra", "alpha", "beta", "stone", "gamma", "delta", "word1", "word19999", "term2", "absent"}) {
            SCOPED_TRACE(query);
            EXPECT_EQ(index.search(query, 50), fresh.search(query, 50));
            EXPECT_EQ(SearchIndexTestAccess::ranks(index, query), SearchIndexTestAccess::ranks(fresh, query));
        }
    }
};

}  // namespace

// A change the database cannot take (its disk is full) is not lost: it is rolled back and made
// again in a copy of the database in memory, so every search answers as an index built from the
// notes on disk would; the failure is said once on standard error.
TEST(SearchIndex, AChangeTheDiskCannotTakeIsMadeInMemoryAndSaidOnce) {
    const GrowingVault vault;
    SearchIndex index(vault.dir / "pages");
    index.rebuild(Vault(vault.dir / "vault"));
    SearchIndexTestAccess::stopGrowing(index);
    ::testing::internal::CaptureStderr();
    vault.change(index);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(said, "the full-text index cannot be written"), 1u) << said;
    EXPECT_NE(said.find("database or disk is full"), std::string::npos) << said;
    EXPECT_EQ(hitPaths(index.search("zebra", 5)), Strings{"a.md"});
    EXPECT_TRUE(index.search("alpha", 5).empty());
    EXPECT_TRUE(index.search("beta", 5).empty());
    vault.expectAnswersOfAFreshIndex(index);
}

// The index of a cache file goes on in memory and is written back to its file when it is kept,
// once there is room: a later index takes the file over with every change in it.
TEST(SearchIndex, AKeptIndexWritesItsPagesBackWhenThereIsRoomAgain) {
    const GrowingVault vault;
    std::filesystem::create_directories(vault.dir / "cache");
    const std::filesystem::path file = vault.dir / "cache/search-1.db";
    std::vector<SearchIndex::Row> rows;
    {
        std::unique_ptr<SearchIndex> index = SearchIndex::inFile(file);
        ASSERT_TRUE(index);
        index->rebuild(Vault(vault.dir / "vault"));
        SearchIndexTestAccess::stopGrowing(*index);
        ::testing::internal::CaptureStderr();
        vault.change(*index);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find(file.string()), std::string::npos);
        vault.expectAnswersOfAFreshIndex(*index);
        // Kept: the pages go back into the file, which has room for them.
        ASSERT_TRUE(index->keepFile());
        rows = index->rows();
        vault.expectAnswersOfAFreshIndex(*index);
    }
    std::unique_ptr<SearchIndex> taken = SearchIndex::inFile(file, &rows);
    ASSERT_TRUE(taken);
    vault.expectAnswersOfAFreshIndex(*taken);
}

// Where even memory is short, the notes whose change could not be written are passed over (their
// old words are not found), the index is not kept, and a later change that is written brings
// them back.
TEST(SearchIndex, ChangesThatCannotBeWrittenAnywhereAreNeverAnsweredWithOldText) {
    const GrowingVault vault;
    std::filesystem::create_directories(vault.dir / "cache");
    std::unique_ptr<SearchIndex> index = SearchIndex::inFile(vault.dir / "cache/search-1.db");
    ASSERT_TRUE(index);
    index->rebuild(Vault(vault.dir / "vault"));
    ASSERT_EQ(hitPaths(index->search("alpha", 5)), Strings{"a.md"});
    ::testing::internal::CaptureStderr();
    // SQLite may take a few more kilobytes than it holds now: the new body's pages, or a copy of
    // the database, are more than that.
    sqlite3_hard_heap_limit64(sqlite3_memory_used() + 64 * 1024);
    Vault notes(vault.dir / "vault");
    std::vector<NoteText> changed{NoteText{*notes.note("a.md"), std::nullopt}};
    vault.dir.write("vault/a.md", "zebra stone " + manyWords("word", 20000));
    changed[0].read();
    index->update(changed, {});
    sqlite3_hard_heap_limit64(0);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(said, "the full-text index cannot be written"), 1u) << said;
    EXPECT_NE(said.find("searches pass over the notes changed since"), std::string::npos) << said;
    EXPECT_TRUE(index->search("alpha", 5).empty());
    EXPECT_EQ(hitPaths(index->search("stone", 5)), (Strings{"b.md", "c.md"}));
    EXPECT_EQ(hitPaths(index->search("stone", 1)), Strings{"b.md"});
    EXPECT_FALSE(index->keepFile());
    // Written again, now that there is room: found, and kept.
    index->update(changed, {});
    EXPECT_EQ(hitPaths(index->search("zebra", 5)), Strings{"a.md"});
    EXPECT_TRUE(index->keepFile());
}
