#pragma once
// The full-text index of one vault's notes: a private SQLite database holding one FTS5 table,
// built whole from the notes on disk and then kept up to date note by note. Its pages live in a
// private temporary file, removed from its folder the moment it is opened, with a small page
// cache in memory: the kernel keeps the rest in its page cache, which it can reclaim, rather than
// in the process's heap.
#include "kit/vault/vault_snapshot.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace welmora {

class Vault;

struct SearchResult {
    std::string relativePath;
    std::string title;
    // A short excerpt of the note's Markdown body, exactly as the note spells it: raw text, not
    // HTML. Every consumer that places it (or the title) in HTML must escape it first.
    std::string snippet;

    friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// Safe for use from several threads at once: one internal mutex serialises the database's use
// (searches included); it is never held for longer than one search or one update.
class SearchIndex {
public:
    // Opens the database and creates the table, its pages kept in the user's cache folder
    // (files::userCacheFolder(), made when missing). Never fails: when that folder cannot be
    // made the pages stay in memory; without a database or without FTS5 the index is not
    // `available()`, rebuilds do nothing and every search answers nothing.
    SearchIndex();
    // The same with the pages' file in `pagesFolder` (made when missing), or in memory when
    // that is nothing.
    explicit SearchIndex(std::optional<std::filesystem::path> pagesFolder);
    ~SearchIndex();
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    bool available() const { return available_; }

    // A row of the table: the note's relative path and its row id.
    using Row = std::pair<std::string, std::int64_t>;
    // An index whose database lives in `file` (its folder must exist) rather than in a private
    // file that goes with the process, so that it can be kept for another run. Without `rows` the
    // database is made anew, empty; with them the database found in the file is taken over as
    // it stands, each note in the row `rows` names (as rows() gave them when the file was kept).
    // The file is held for the index's life (an exclusive flock), so no two indexes, in this
    // process or another, ever work in one file. Null when the file cannot be opened, is held
    // already, or (taken over) is no database of this table or has other rows than `rows`.
    // `trust`, when given, is asked about the file (its descriptor) once it is held and before
    // SQLite reads any of it; a file it refuses is removed.
    static std::unique_ptr<SearchIndex> inFile(const std::filesystem::path& file, const std::vector<Row>* rows = nullptr,
                                               const std::function<bool(int)>& trust = {});
    // The database's file of an index made by inFile.
    const std::optional<std::filesystem::path>& file() const { return file_; }
    // Every note's row, in no set order.
    std::vector<Row> rows() const;
    // Makes the file durable as it stands and keeps it when the index goes (by default the file
    // is removed with the index); any later change of the index lets it go again. False when
    // the index has no file, it cannot be made durable, or rows could not be written (update).
    bool keepFile();
    // Undoes keepFile: the file is removed with the index again (unless it is kept again first),
    // for an owner that could not name it where it keeps what goes with it.
    void letFileGo();

    // Replaces the whole content with the vault's notes as they are on disk. Notes that cannot
    // be read as UTF-8 are left out. Never fails: where the pages' folder has no room, the
    // database is made in memory (as update does).
    void rebuild(const Vault& vault);
    // The same from texts already read.
    void rebuild(const VaultSnapshot& snapshot);
    // The same from texts still being read by other threads: before it looks at note `i` the
    // rebuild calls `waitForNote(i)`, which returns once that note's slot is filled in.
    void rebuild(const VaultSnapshot& snapshot, const std::function<void(std::size_t)>& waitForNote);

    // Replaces the rows of the changed notes (new ones included; an unreadable one is left out)
    // and drops those of the paths that are no longer notes. Never fails: when the database
    // cannot take the change (a full disk, a failing one), the change is rolled back, said once on
    // standard error, and made again in a copy of the database in memory, which stands in for
    // the file until the index is next kept (keepFile writes it to the file when there is room,
    // else leaves the file as it was). Should even that fail, searches pass over the changed
    // notes until a later change writes them, and the index is not kept.
    void update(const std::vector<NoteText>& changed, const std::vector<std::string>& removed);

    // Hits for the user's query, best first, at most `limit` (a negative limit sets no bound).
    // Equal ranks go in vault order (natural order of the paths, ties by their bytes). Only the
    // best `limit` hits are kept while ranking, and only they get a snippet. Never fails: any
    // failure gives an empty or shortened list.
    std::vector<SearchResult> search(std::string_view query, int limit) const;

    // The number of notes the query matches, found without ranking them: the part of a search
    // that grows with its hits whatever the ranking costs (the benchmarks print it beside one).
    std::size_t matchCount(std::string_view query) const;

    // The FTS5 match expression for a query: lowercased, cut at every character that is not a
    // letter, mark or number, each piece a prefix term ("hello* world*"). Empty when nothing is
    // left. No FTS5 operator or quote can reach the table through it.
    static std::string ftsQuery(std::string_view query);

private:
    friend struct SearchIndexTestAccess;
    struct InFile {};
    explicit SearchIndex(InFile);
    // Opens the database (a new one: `fresh`, the table made in it) in file_, in the private
    // file or in memory; false when that fails.
    bool openDatabase(bool fresh);
    // Takes the rows of a database found in file_; false when they are not those the table holds.
    bool adoptRows(const std::vector<Row>& rows);
    struct Ranked {
        double rank;  // bm25: lower is better
        std::int64_t row;
    };
    // The best `limit` hits of an FTS5 match expression (every hit when negative), best first;
    // called with mutex_ held. When `frequencies` is given and our ranking ran, it receives for
    // each kept hit, in order, the number of instances of each of the query's phrases in the
    // row (title and body), as the table counted them; else it is left empty.
    std::vector<Ranked> ranked(const std::string& match, int limit, std::vector<double>* frequencies = nullptr) const;

    // The kept hits' paths, titles and snippets, read by row id without running the match again
    // (see Excerpts, `search_excerpts.hpp`); false, with `hits` untouched, when that cannot give
    // exactly what the table's snippet() gives, and the caller asks the table instead.
    bool excerpts(const std::string& match, const std::vector<Ranked>& kept, const std::vector<double>& frequencies,
                  std::vector<SearchResult>& hits) const;

    // Replaces the database with a new, empty one holding the table; false when that fails.
    bool openFresh();
    static void setFilePragmas(sqlite3* db);
    // Registers our ranking function and makes the excerpts' tokenizer for the database.
    void addFunctions();
    // Fills a fresh database with the snapshot's notes in one transaction; false (rolled back)
    // when a write fails.
    bool fill(const VaultSnapshot& snapshot, const std::function<void(std::size_t)>& waitForNote);
    // Makes one update in one transaction; false, with the database and the maps as they were,
    // when any step fails.
    bool apply(const std::vector<NoteText>& changed, const std::vector<std::string>& removed);
    // The database copied into memory, which takes its place; false when that fails.
    bool moveIntoMemory();
    // The pages kept in memory copied into a new file put in place of the index's own, which
    // takes their place again; false, with the file as it was, when that fails.
    bool writeBack();
    // Says on standard error, once until the index works in its file again, that a write failed.
    void tellFailure(const std::string& why);
    // False when the row cannot be written.
    bool insertRow(sqlite3_stmt* insert, const NoteText& entry);
    // Reads the size in tokens of every row into tokensByRow_.
    void readAllTokens();

    struct RankGathering;
    struct Excerpts;
    // The table's tokenizer, made once per database for the excerpts; null when it cannot be.
    std::unique_ptr<Excerpts> excerpts_;

    mutable std::mutex mutex_;
    // The name of the SQLite file system that puts the pages' file in the chosen folder; empty
    // when the pages stay in memory.
    std::string pagesFileSystem_;
    sqlite3* db_ = nullptr;
    bool available_ = false;
    // The database's own file (inFile), the descriptor holding it, and whether it stays when the
    // index goes.
    std::optional<std::filesystem::path> file_;
    int fileLock_ = -1;
    bool keepFile_ = false;
    // Whether our ranking function is registered on the database (else SQLite's own rank is read).
    bool ranking_ = false;
    // Whether the pages are kept in memory because a write to their file failed, and whether
    // that was said.
    bool inMemory_ = false;
    bool toldFailure_ = false;
    // What the database said of the last write that failed.
    std::string failure_;
    // The paths whose rows could be written neither to the file nor in memory: their rows, if
    // any, are not their notes'.
    std::unordered_set<std::string> unindexed_;
    // Each row's note, both ways; and, made when first needed, the key that orders equal ranks
    // (the note's natural sort key, a zero byte, its path).
    const std::string& orderKey(std::int64_t row) const;
    std::unordered_map<std::string, std::int64_t> rowByPath_;
    std::unordered_map<std::int64_t, std::string> pathByRow_;
    mutable std::unordered_map<std::int64_t, std::string> orderKeys_;
    // Each row's size in tokens (title and body), as the table keeps it, for the ranking: indexed
    // by row id (the table numbers its rows from 1 up, one more for each row an update inserts,
    // and from 1 again after a rebuild), -1 where unknown. A flat array, since the ranking reads
    // it once for every hit.
    std::vector<int> tokensByRow_;
    void setTokens(std::int64_t row, int tokens);
    void forgetTokens(std::int64_t row);
};

}  // namespace welmora
