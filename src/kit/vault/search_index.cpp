#include "kit/vault/search_index.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/support/files.hpp"
#include "kit/support/random.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/search_excerpts.hpp"
#include "kit/vault/search_file_system.hpp"
#include "kit/vault/search_ranking.hpp"
#include "kit/vault/search_sqlite.hpp"
#include "kit/vault/vault.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace welmora {

namespace {

constexpr const char* kCreateTable =
    "CREATE VIRTUAL TABLE notes USING fts5(\n    path UNINDEXED, title, body, tokenize='unicode61'\n);";
constexpr const char* kInsert = "INSERT INTO notes(path,title,body) VALUES(?,?,?);";
constexpr const char* kDelete = "DELETE FROM notes WHERE rowid = ?;";
// The name our ranking function is registered under (search_ranking.hpp).
constexpr const char* kRankFunction = "welmora_rank";
// Each row's size in tokens, column by column, as FTS5 keeps it: one varint per column.
constexpr const char* kAllSizes = "SELECT id, sz FROM notes_docsize;";
constexpr const char* kOneSize = "SELECT sz FROM notes_docsize WHERE id = ?;";
// The kept hits' snippets in one pass over the match, when the excerpts cannot be made without
// it: the row filter is kept out of the table's own lookup ("+rowid"), since the table would run
// the whole match again for each row it is asked for, which for a prefix found in most notes
// costs as much as the ranking.
constexpr const char* kHits =
    "SELECT rowid, path, title, snippet(notes, 2, '', '', '\u2026', 12)\nFROM notes WHERE notes MATCH ?1 AND +rowid IN "
    "(SELECT value FROM json_each(?2));";

// The title of a note: its frontmatter "title" when that is a string (empty included), else
// its name.
std::string titleOf(const Note& note, const Frontmatter::Parsed& content) {
    if (content.frontmatter) {
        const YAMLValue* value = lookup(content.frontmatter->values, "title");
        if (value != nullptr && value->string() != nullptr) return *value->string();
    }
    return note.name();
}

// The pages in memory at most: about 2 MiB, the rest is read back from the file through the
// kernel's page cache.
constexpr const char* kCacheSize = "PRAGMA cache_size = -2048;";

// The total of the column sizes FTS5 keeps for a row (SQLite's varints: seven bits a byte, most
// significant first, the high bit set on every byte but the last); nothing when the blob is not
// well formed.
std::optional<int> totalTokens(const unsigned char* blob, int bytes) {
    if (blob == nullptr && bytes > 0) return std::nullopt;
    std::int64_t total = 0;
    for (int i = 0; i < bytes;) {
        std::uint64_t value = 0;
        int length = 0;
        for (;;) {
            if (i >= bytes || length == 5) return std::nullopt;
            const unsigned char byte = blob[i++];
            ++length;
            value = (value << 7) | (byte & 0x7f);
            if ((byte & 0x80) == 0) break;
        }
        total += static_cast<std::int64_t>(value);
        if (total > std::numeric_limits<int>::max()) return std::nullopt;
    }
    return static_cast<int>(total);
}

// The FTS5 extension interface of a connection, or null.
fts5_api* fts5Of(sqlite3* db) {
    fts5_api* api = nullptr;
    Statement statement(db, "SELECT fts5(?1);");
    if (!statement) return nullptr;
    sqlite3_bind_pointer(statement.stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(statement.stmt);
    return api != nullptr && api->iVersion >= 2 ? api : nullptr;
}

}  // namespace

SearchIndex::SearchIndex() : SearchIndex(files::userCacheFolder()) {}

SearchIndex::SearchIndex(std::optional<std::filesystem::path> pagesFolder)
    : pagesFileSystem_(fileSystemIn(pagesFolder)) {
    available_ = openFresh();
}

SearchIndex::SearchIndex(InFile) {}

bool SearchIndex::openFresh() {
    if (file_ && !inMemory_) {
        // The index's own file starts over empty; what it held is no longer kept.
        keepFile_ = false;
        excerpts_.reset();
        sqlite3_close(db_);
        db_ = nullptr;
        if (::ftruncate(fileLock_, 0) != 0) return false;
    }
    return openDatabase(true);
}

bool SearchIndex::openDatabase(bool fresh) {
    excerpts_.reset();
    sqlite3_close(db_);
    db_ = nullptr;
    rowByPath_.clear();
    pathByRow_.clear();
    orderKeys_.clear();
    tokensByRow_.clear();
    ranking_ = false;
    // An empty name is a private temporary database: its file is made in the chosen folder
    // only once the page cache overflows. Once a write has failed there, the pages are kept in
    // memory.
    const bool inFile = !pagesFileSystem_.empty() && !inMemory_;
    const std::string name = file_ && !inMemory_ ? file_->native() : inFile ? std::string() : std::string(":memory:");
    if (sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        inFile ? pagesFileSystem_.c_str() : nullptr) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    if (inFile) sqlite3_exec(db_, kCacheSize, nullptr, nullptr, nullptr);
    if (file_ && !inMemory_) setFilePragmas(db_);
    if (fresh) {
        // Pages of 16 KiB, set before the table exists: a note's body of a few kilobytes fills a
        // default 4 KiB page to about half, so the same rows in larger pages take about a third less
        // room. The page size changes nothing the table answers.
        sqlite3_exec(db_, "PRAGMA page_size = 16384;", nullptr, nullptr, nullptr);
        if (sqlite3_exec(db_, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    } else if (Statement table(db_, kAllSizes); !table) {
        return false;
    }
    addFunctions();
    return true;
}

void SearchIndex::setFilePragmas(sqlite3* db) {
    // Only this index works in its file (it holds it), and a file cut short by a crash is never
    // trusted again (its owner keeps a checksum of the file it kept), so it is written as a
    // private database is: no lock taken again for each statement, no journal on disk, no sync.
    execute(db, "PRAGMA locking_mode = EXCLUSIVE; PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF;");
}

void SearchIndex::addFunctions() {
    excerpts_.reset();
    ranking_ = false;
    if (fts5_api* api = fts5Of(db_)) {
        ranking_ = api->xCreateFunction(api, kRankFunction, nullptr, &RankGathering::gather, nullptr) == SQLITE_OK;
        excerpts_ = Excerpts::make(api);
    }
}

bool SearchIndex::moveIntoMemory() {
    // The pages as they stand (the failed change rolled back) are copied into a database in
    // memory, which takes the file's place; the rows keep their ids, so nothing else changes.
    sqlite3* memory = nullptr;
    if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close(memory);
        return false;
    }
    sqlite3_backup* copy = sqlite3_backup_init(memory, "main", db_, "main");
    const int copied = copy != nullptr ? sqlite3_backup_step(copy, -1) : SQLITE_ERROR;
    if (copy != nullptr) sqlite3_backup_finish(copy);
    if (copied != SQLITE_DONE) {
        sqlite3_close(memory);
        return false;
    }
    excerpts_.reset();
    sqlite3_close(db_);
    db_ = memory;
    inMemory_ = true;
    addFunctions();
    return true;
}

bool SearchIndex::writeBack() {
    // A copy of the pages in memory is written to a new file beside the index's own, held as the
    // index's file is, and renamed over it: should that fail (still no room), the file is left
    // as it was and the pages stay in memory. Once in place, the index works in the file again.
    const std::filesystem::path temporary = file_->parent_path() / ("search-" + UUID::random().string() + ".db");
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    sqlite3* file = nullptr;
    bool written = ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                   sqlite3_open_v2(temporary.c_str(), &file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   pagesFileSystem_.empty() ? nullptr : pagesFileSystem_.c_str()) == SQLITE_OK;
    if (written) {
        if (!pagesFileSystem_.empty()) execute(file, kCacheSize);
        setFilePragmas(file);
        sqlite3_backup* copy = sqlite3_backup_init(file, "main", db_, "main");
        written = copy != nullptr && sqlite3_backup_step(copy, -1) == SQLITE_DONE;
        if (copy != nullptr) written = sqlite3_backup_finish(copy) == SQLITE_OK && written;
    }
    written = written && ::fsync(fd) == 0 && ::rename(temporary.c_str(), file_->c_str()) == 0;
    if (!written) {
        sqlite3_close(file);
        ::unlink(temporary.c_str());
        ::close(fd);
        return false;
    }
    ::close(fileLock_);
    fileLock_ = fd;
    excerpts_.reset();
    sqlite3_close(db_);
    db_ = file;
    inMemory_ = false;
    toldFailure_ = false;
    addFunctions();
    return true;
}

void SearchIndex::tellFailure(const std::string& why) {
    if (toldFailure_) return;
    toldFailure_ = true;
    std::string where = file_ ? " in " + file_->string() : std::string();
    std::cerr << "welmora: the full-text index cannot be written" << where << " (" << why << "); "
              << (unindexed_.empty() ? "it is kept in memory for now, and searches answer from the notes as they are\n"
                                     : "searches pass over the notes changed since, until they are written again or Welmora "
                                       "starts again\n");
}

std::unique_ptr<SearchIndex> SearchIndex::inFile(const std::filesystem::path& file, const std::vector<Row>* rows,
                                                 const std::function<bool(int)>& trust) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (rows ? 0 : O_CREAT | O_EXCL), 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Another index works in it: it is neither taken nor removed.
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<SearchIndex> index(new SearchIndex(InFile{}));
    index->file_ = file;
    index->fileLock_ = fd;
    if (trust && !trust(fd)) return nullptr;
    index->pagesFileSystem_ = fileSystemIn(file.parent_path());
    if (index->pagesFileSystem_.empty()) return nullptr;
    if (rows) {
        // A file that cannot be taken over is removed with the index.
        if (!index->openDatabase(false) || !index->adoptRows(*rows)) return nullptr;
        index->keepFile_ = true;
    } else if (!index->openFresh()) {
        return nullptr;
    }
    index->available_ = true;
    return index;
}

bool SearchIndex::adoptRows(const std::vector<Row>& rows) {
    rowByPath_.reserve(rows.size());
    pathByRow_.reserve(rows.size());
    for (const auto& [path, row] : rows) {
        if (!rowByPath_.emplace(path, row).second || !pathByRow_.emplace(row, path).second) return false;
    }
    // The table must hold exactly these rows: each has its size among the table's.
    Statement sizes(db_, kAllSizes);
    if (!sizes) return false;
    std::size_t count = 0;
    tokensByRow_.reserve(pathByRow_.size() + 1);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(sizes.stmt)) == SQLITE_ROW) {
        const std::int64_t row = sqlite3_column_int64(sizes.stmt, 0);
        if (!pathByRow_.contains(row)) return false;
        ++count;
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(sizes.stmt, 1));
        if (auto tokens = totalTokens(blob, sqlite3_column_bytes(sizes.stmt, 1))) setTokens(row, *tokens);
    }
    return step == SQLITE_DONE && count == rows.size();
}

std::vector<SearchIndex::Row> SearchIndex::rows() const {
    std::lock_guard lock(mutex_);
    return {rowByPath_.begin(), rowByPath_.end()};
}

bool SearchIndex::keepFile() {
    std::lock_guard lock(mutex_);
    if (!file_ || db_ == nullptr || !available_) return false;
    // Rows that are not their notes' are never kept: the next start reads those notes again.
    if (!unindexed_.empty()) return false;
    // Pages kept in memory since a write failed go back to the file, if it has room now.
    if (inMemory_ && !writeBack()) return false;
    if (::fsync(fileLock_) != 0) return false;
    keepFile_ = true;
    return true;
}

void SearchIndex::letFileGo() {
    std::lock_guard lock(mutex_);
    keepFile_ = false;
}

SearchIndex::~SearchIndex() {
    excerpts_.reset();
    sqlite3_close(db_);
    if (file_ && !keepFile_) ::unlink(file_->c_str());
    if (fileLock_ >= 0) ::close(fileLock_);
}

void SearchIndex::rebuild(const Vault& vault) { rebuild(VaultSnapshot::read(vault)); }

void SearchIndex::rebuild(const VaultSnapshot& snapshot) { rebuild(snapshot, [](std::size_t) {}); }

void SearchIndex::rebuild(const VaultSnapshot& snapshot, const std::function<void(std::size_t)>& waitForNote) {
    std::lock_guard lock(mutex_);
    if (!available_) return;
    keepFile_ = false;
    unindexed_.clear();
    // Emptied first, by starting over with a new private database: deleting (or dropping) every
    // row of an FTS5 table costs about as much as filling it, closing a private database (and
    // with it its removed file) costs next to nothing. Where the pages' folder has no room (or
    // fails otherwise), the rows are put in memory instead.
    for (;;) {
        failure_ = "the database cannot be made";
        if (openFresh() && fill(snapshot, waitForNote)) {
            readAllTokens();
            return;
        }
        const std::string why = failure_;
        if (inMemory_) {
            // Not even in memory: the index answers nothing until the next rebuild.
            rowByPath_.clear();
            pathByRow_.clear();
            orderKeys_.clear();
            tokensByRow_.clear();
            std::cerr << "welmora: the full-text index cannot be built (" << why << "); searches find nothing until it can be\n";
            return;
        }
        tellFailure(why);
        inMemory_ = true;
    }
}

bool SearchIndex::fill(const VaultSnapshot& snapshot, const std::function<void(std::size_t)>& waitForNote) {
    if (!execute(db_, "BEGIN;")) {
        failure_ = sqlite3_errmsg(db_);
        return false;
    }
    bool filled = true;
    {
        Statement insert(db_, kInsert);
        filled = static_cast<bool>(insert);
        rowByPath_.reserve(snapshot.notes.size());
        pathByRow_.reserve(snapshot.notes.size());
        for (std::size_t i = 0; filled && i < snapshot.notes.size(); ++i) {
            waitForNote(i);
            filled = insertRow(insert.stmt, snapshot.notes[i]);
        }
        if (!filled) failure_ = sqlite3_errmsg(db_);
    }
    if (filled && execute(db_, "COMMIT;")) return true;
    if (filled) failure_ = sqlite3_errmsg(db_);
    rollBack(db_);
    return false;
}

void SearchIndex::update(const std::vector<NoteText>& changed, const std::vector<std::string>& removed) {
    std::lock_guard lock(mutex_);
    if (!available_ || db_ == nullptr) return;
    if (changed.empty() && removed.empty()) return;
    keepFile_ = false;
    if (apply(changed, removed)) return;
    // The change was rolled back. The notes on disk win: the pages move into memory, where the
    // same change is made again; the file (or the private one) is left as it was, and the pages
    // go back to it when the index is next kept, if it has room then.
    const std::string why = failure_;
    if (!inMemory_ && moveIntoMemory() && apply(changed, removed)) {
        tellFailure(why);
        return;
    }
    // Nowhere to write: the rows of these notes are not theirs, and searches pass over them
    // until a later change writes them; the index is not kept meanwhile.
    for (const std::string& path : removed) unindexed_.insert(path);
    for (const NoteText& entry : changed) unindexed_.insert(entry.note.relativePath);
    tellFailure(why);
}

bool SearchIndex::apply(const std::vector<NoteText>& changed, const std::vector<std::string>& removed) {
    // The rows as the change leaves them, by path (-1: none), and their sizes: put in the maps
    // once the database has committed the change, so that a change rolled back leaves them as
    // they were.
    std::unordered_map<std::string, std::int64_t> now;
    std::vector<std::pair<std::int64_t, int>> sizes;
    std::vector<std::int64_t> gone;
    const auto rowOf = [&](const std::string& path) -> std::int64_t {
        if (auto it = now.find(path); it != now.end()) return it->second;
        auto it = rowByPath_.find(path);
        return it == rowByPath_.end() ? -1 : it->second;
    };
    if (!execute(db_, "BEGIN;")) {
        failure_ = sqlite3_errmsg(db_);
        return false;
    }
    bool done = true;
    {
        Statement remove(db_, kDelete);
        Statement insert(db_, kInsert);
        Statement size(db_, kOneSize);
        done = remove && insert && size;
        const auto drop = [&](const std::string& path) {
            const std::int64_t row = rowOf(path);
            now[path] = -1;
            if (row < 0) return true;
            sqlite3_reset(remove.stmt);
            sqlite3_bind_int64(remove.stmt, 1, row);
            if (sqlite3_step(remove.stmt) != SQLITE_DONE) return false;
            gone.push_back(row);
            return true;
        };
        for (auto it = removed.begin(); done && it != removed.end(); ++it) done = drop(*it);
        for (auto it = changed.begin(); done && it != changed.end(); ++it) {
            const NoteText& entry = *it;
            done = drop(entry.note.relativePath);
            // A note that cannot be read is left out.
            if (!done || !entry.content) continue;
            sqlite3_reset(insert.stmt);
            bindText(insert.stmt, 1, entry.note.relativePath);
            bindText(insert.stmt, 2, titleOf(entry.note, *entry.content));
            bindText(insert.stmt, 3, entry.content->body);
            done = sqlite3_step(insert.stmt) == SQLITE_DONE;
            if (!done) continue;
            const std::int64_t row = sqlite3_last_insert_rowid(db_);
            now[entry.note.relativePath] = row;
            sqlite3_reset(size.stmt);
            sqlite3_bind_int64(size.stmt, 1, row);
            const int step = sqlite3_step(size.stmt);
            if (step == SQLITE_ROW) {
                const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(size.stmt, 0));
                // A size that cannot be read is left out: the ranking then asks the table for it.
                if (auto tokens = totalTokens(blob, sqlite3_column_bytes(size.stmt, 0))) sizes.emplace_back(row, *tokens);
            } else {
                done = step == SQLITE_DONE;
            }
        }
        // Said now: the statements' ends set the database's message again.
        if (!done) failure_ = sqlite3_errmsg(db_);
    }
    if (!done || !execute(db_, "COMMIT;")) {
        if (done) failure_ = sqlite3_errmsg(db_);
        rollBack(db_);
        return false;
    }
    for (std::int64_t row : gone) {
        pathByRow_.erase(row);
        orderKeys_.erase(row);
        forgetTokens(row);
    }
    for (auto& [path, row] : now) {
        // Written as it is now: the path's row, if any, is its note's again.
        unindexed_.erase(path);
        if (row < 0) {
            rowByPath_.erase(path);
        } else {
            rowByPath_.insert_or_assign(path, row);
            pathByRow_.insert_or_assign(row, path);
        }
    }
    for (const auto& [row, tokens] : sizes) setTokens(row, tokens);
    return true;
}

void SearchIndex::readAllTokens() {
    Statement sizes(db_, kAllSizes);
    if (!sizes) return;
    tokensByRow_.reserve(pathByRow_.size() + 1);
    while (sqlite3_step(sizes.stmt) == SQLITE_ROW) {
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(sizes.stmt, 1));
        if (auto tokens = totalTokens(blob, sqlite3_column_bytes(sizes.stmt, 1)))
            setTokens(sqlite3_column_int64(sizes.stmt, 0), *tokens);
    }
}

bool SearchIndex::insertRow(sqlite3_stmt* insert, const NoteText& entry) {
    if (!entry.content) return true;
    std::string title = titleOf(entry.note, *entry.content);
    sqlite3_reset(insert);
    bindText(insert, 1, entry.note.relativePath);
    bindText(insert, 2, title);
    bindTextInPlace(insert, 3, entry.content->body);
    const int step = sqlite3_step(insert);
    // The statement no longer points at the body, which its owner may free before the next row.
    sqlite3_clear_bindings(insert);
    if (step != SQLITE_DONE) return false;
    const std::int64_t row = sqlite3_last_insert_rowid(db_);
    rowByPath_.insert_or_assign(entry.note.relativePath, row);
    pathByRow_.insert_or_assign(row, entry.note.relativePath);
    return true;
}

void SearchIndex::setTokens(std::int64_t row, int tokens) {
    // Row ids come one after another from 1; one far beyond the rows there are (which the table
    // never gives) is left out rather than making the array that long: the ranking then asks the
    // table for its size.
    if (row < 0 || static_cast<std::uint64_t>(row) > 2 * (tokensByRow_.size() + pathByRow_.size()) + 1024) return;
    const auto at = static_cast<std::size_t>(row);
    if (at >= tokensByRow_.size()) tokensByRow_.resize(at + 1, -1);
    tokensByRow_[at] = tokens;
}

void SearchIndex::forgetTokens(std::int64_t row) {
    if (row >= 0 && static_cast<std::uint64_t>(row) < tokensByRow_.size()) tokensByRow_[static_cast<std::size_t>(row)] = -1;
}

const std::string& SearchIndex::orderKey(std::int64_t row) const {
    auto it = orderKeys_.find(row);
    if (it != orderKeys_.end()) return it->second;
    auto path = pathByRow_.find(row);
    const std::string relativePath = path == pathByRow_.end() ? std::string() : path->second;
    std::string key = text::naturalSortKey(relativePath);
    key += '\0';
    key += relativePath;
    return orderKeys_.emplace(row, std::move(key)).first->second;
}

std::vector<SearchResult> SearchIndex::search(std::string_view query, int limit) const {
    std::vector<SearchResult> hits;
    if (limit == 0) return hits;
    std::string match = ftsQuery(query);
    if (match.empty()) return hits;
    std::lock_guard lock(mutex_);
    if (!available_ || db_ == nullptr) return hits;
    std::vector<double> frequencies;
    std::vector<Ranked> kept;
    if (unindexed_.empty()) {
        kept = ranked(match, limit, &frequencies);
    } else {
        // Rows that are not their notes' any more (a change that could not be written) are
        // passed over: as many more hits are ranked as there are of them.
        const int bound = limit < 0 ? -1 : static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(limit) + unindexed_.size(),
                                                                                  std::numeric_limits<int>::max()));
        kept = ranked(match, bound, &frequencies);
        const std::size_t phrases = kept.empty() ? 0 : frequencies.size() / kept.size();
        std::vector<Ranked> right;
        std::vector<double> rightFrequencies;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            auto path = pathByRow_.find(kept[i].row);
            if (path != pathByRow_.end() && unindexed_.contains(path->second)) continue;
            if (limit >= 0 && right.size() == static_cast<std::size_t>(limit)) break;
            right.push_back(kept[i]);
            const auto first = frequencies.begin() + static_cast<std::ptrdiff_t>(i * phrases);
            rightFrequencies.insert(rightFrequencies.end(), first, first + static_cast<std::ptrdiff_t>(phrases));
        }
        kept = std::move(right);
        frequencies = std::move(rightFrequencies);
    }
    if (kept.empty()) return hits;
    if (excerpts(match, kept, frequencies, hits)) return hits;

    Statement select(db_, kHits);
    if (!select) return hits;
    std::string rows = "[";
    for (const Ranked& hit : kept) {
        if (rows.size() > 1) rows += ',';
        rows += std::to_string(hit.row);
    }
    rows += ']';
    bindText(select.stmt, 1, match);
    bindText(select.stmt, 2, rows);
    std::unordered_map<std::int64_t, SearchResult> found;
    found.reserve(kept.size());
    while (sqlite3_step(select.stmt) == SQLITE_ROW) {
        found.emplace(sqlite3_column_int64(select.stmt, 0),
                      SearchResult{columnText(select.stmt, 1), columnText(select.stmt, 2), columnText(select.stmt, 3)});
    }
    hits.reserve(kept.size());
    for (const Ranked& hit : kept) {
        if (auto it = found.find(hit.row); it != found.end()) hits.push_back(std::move(it->second));
    }
    return hits;
}

std::size_t SearchIndex::matchCount(std::string_view query) const {
    const std::string match = ftsQuery(query);
    if (match.empty()) return 0;
    std::lock_guard lock(mutex_);
    if (!available_ || db_ == nullptr) return 0;
    Statement count(db_, "SELECT count(*) FROM notes WHERE notes MATCH ?;");
    if (!count) return 0;
    bindText(count.stmt, 1, match);
    return sqlite3_step(count.stmt) == SQLITE_ROW ? static_cast<std::size_t>(sqlite3_column_int64(count.stmt, 0)) : 0;
}

std::string SearchIndex::ftsQuery(std::string_view query) {
    std::string lowered = text::lowercase(query);
    std::string expression;
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        if (!expression.empty()) expression += ' ';
        expression += piece;
        expression += '*';
        piece.clear();
    };
    for (std::size_t pos = 0; pos < lowered.size();) {
        std::size_t start = pos;
        char32_t c = text::decodeUTF8(lowered, pos);
        if (text::isAlphanumeric(c))
            piece.append(lowered, start, pos - start);
        else
            flush();
    }
    flush();
    return expression;
}

}  // namespace welmora
