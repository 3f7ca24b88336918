#include "kit/vault/search_index.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/support/files.hpp"
#include "kit/support/random.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/vault.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

namespace welmora {

namespace {

constexpr const char* kCreateTable =
    "CREATE VIRTUAL TABLE notes USING fts5(\n    path UNINDEXED, title, body, tokenize='unicode61'\n);";
constexpr const char* kInsert = "INSERT INTO notes(path,title,body) VALUES(?,?,?);";
constexpr const char* kDelete = "DELETE FROM notes WHERE rowid = ?;";
// Ranking reads the rank of every hit and nothing else; the snippets are made afterwards for
// the hits kept only.
constexpr const char* kRank = "SELECT rowid, rank FROM notes WHERE notes MATCH ?;";
// The kept hits' snippets in one pass over the match: the row filter is kept out of the table's
// own lookup ("+rowid"), since the table would run the whole match again for each row it is
// asked for, which for a prefix found in most notes costs as much as the ranking.
constexpr const char* kHits =
    "SELECT rowid, path, title, snippet(notes, 2, '', '', '\u2026', 12)\nFROM notes WHERE notes MATCH ?1 AND +rowid IN "
    "(SELECT value FROM json_each(?2));";

struct Statement {
    sqlite3_stmt* stmt = nullptr;
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return stmt != nullptr; }
};

void bindText(sqlite3_stmt* stmt, int index, std::string_view value) {
    sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

std::string columnText(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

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

// The system's SQLite file system with one change: the files SQLite makes for itself without a
// name (a temporary database, its journals) are made in one chosen folder, rather than in
// whichever temporary folder SQLite would pick (often a tmpfs, that is memory again). SQLite
// opens them exclusively and removes each from the folder as soon as it is open, so nothing is
// left behind, even when the process is killed.
struct FolderFileSystem {
    sqlite3_vfs vfs{};
    sqlite3_vfs* base = nullptr;
    std::string folder;
    std::string name;
    // Where in SQLite's file object the file's name is kept, after the base's own part: the base
    // keeps a pointer to the name for the file's life.
    int nameOffset = 0;
    int nameRoom = 0;
};

int openInFolder(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* self = static_cast<FolderFileSystem*>(vfs->pAppData);
    if (name != nullptr || (flags & SQLITE_OPEN_DELETEONCLOSE) == 0) {
        return self->base->xOpen(self->base, name, file, flags, outFlags);
    }
    const std::string path = self->folder + "/search-index-" + UUID::random().string();
    if (path.size() + 1 > static_cast<std::size_t>(self->nameRoom)) return SQLITE_CANTOPEN;
    char* kept = reinterpret_cast<char*>(file) + self->nameOffset;
    std::memcpy(kept, path.c_str(), path.size() + 1);
    return self->base->xOpen(self->base, kept, file, flags, outFlags);
}

// The file system for `folder`, registered with SQLite on first use and kept for the life of the
// process (SQLite holds on to it); its name, or empty when there is none.
std::string fileSystemFor(const std::filesystem::path& folder) {
    static std::mutex mutex;
    static auto* registered = new std::map<std::string, std::unique_ptr<FolderFileSystem>>();
    std::lock_guard lock(mutex);
    const std::string key = folder.native();
    if (auto it = registered->find(key); it != registered->end()) return it->second->name;
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr || base->iVersion < 1) return {};
    auto made = std::make_unique<FolderFileSystem>();
    made->base = base;
    made->folder = key;
    made->name = "welmora-pages-" + std::to_string(registered->size() + 1);
    made->nameOffset = (base->szOsFile + 7) / 8 * 8;
    made->nameRoom = base->mxPathname + 1;
    made->vfs = *base;
    made->vfs.pNext = nullptr;
    made->vfs.szOsFile = made->nameOffset + made->nameRoom;
    made->vfs.zName = made->name.c_str();
    made->vfs.pAppData = made.get();
    made->vfs.xOpen = openInFolder;
    if (sqlite3_vfs_register(&made->vfs, 0) != SQLITE_OK) return {};
    std::string name = made->name;
    registered->emplace(key, std::move(made));
    return name;
}

// The folder made when missing (private to the user), and its file system; empty when the folder
// cannot be made.
std::string fileSystemIn(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return {};
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error || !std::filesystem::is_directory(*folder, error)) return {};
    return fileSystemFor(std::filesystem::absolute(*folder, error).lexically_normal());
}

}  // namespace

SearchIndex::SearchIndex() : SearchIndex(files::userCacheFolder()) {}

SearchIndex::SearchIndex(std::optional<std::filesystem::path> pagesFolder)
    : pagesFileSystem_(fileSystemIn(pagesFolder)) {
    available_ = openFresh();
}

bool SearchIndex::openFresh() {
    sqlite3_close(db_);
    db_ = nullptr;
    rowByPath_.clear();
    pathByRow_.clear();
    orderKeys_.clear();
    // An empty name is a private temporary database: its file is made in the chosen folder
    // only once the page cache overflows.
    const bool inFile = !pagesFileSystem_.empty();
    if (sqlite3_open_v2(inFile ? "" : ":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        inFile ? pagesFileSystem_.c_str() : nullptr) != SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    if (inFile) sqlite3_exec(db_, kCacheSize, nullptr, nullptr, nullptr);
    // Pages of 16 KiB, set before the table exists: a note's body of a few kilobytes fills a
    // default 4 KiB page to about half, so the same rows in larger pages take about a third less
    // room. The page size changes nothing the table answers.
    sqlite3_exec(db_, "PRAGMA page_size = 16384;", nullptr, nullptr, nullptr);
    return sqlite3_exec(db_, kCreateTable, nullptr, nullptr, nullptr) == SQLITE_OK;
}

SearchIndex::~SearchIndex() { sqlite3_close(db_); }

void SearchIndex::rebuild(const Vault& vault) { rebuild(VaultSnapshot::read(vault)); }

void SearchIndex::rebuild(const VaultSnapshot& snapshot) { rebuild(snapshot, [](std::size_t) {}); }

void SearchIndex::rebuild(const VaultSnapshot& snapshot, const std::function<void(std::size_t)>& waitForNote) {
    std::lock_guard lock(mutex_);
    if (!available_) return;
    // Emptied first, by starting over with a new private database: deleting (or dropping) every
    // row of an FTS5 table costs about as much as filling it, closing a private database (and
    // with it its removed file) costs next to nothing. Should that fail, the index answers nothing until the next rebuild.
    if (!openFresh()) return;
    sqlite3_exec(db_, "BEGIN;", nullptr, nullptr, nullptr);
    Statement insert(db_, kInsert);
    if (!insert) {
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        return;
    }
    rowByPath_.reserve(snapshot.notes.size());
    pathByRow_.reserve(snapshot.notes.size());
    for (std::size_t i = 0; i < snapshot.notes.size(); ++i) {
        waitForNote(i);
        insertRow(insert.stmt, snapshot.notes[i]);
    }
    sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
}

void SearchIndex::update(const std::vector<NoteText>& changed, const std::vector<std::string>& removed) {
    std::lock_guard lock(mutex_);
    if (!available_ || db_ == nullptr) return;
    sqlite3_exec(db_, "BEGIN;", nullptr, nullptr, nullptr);
    for (const std::string& path : removed) deleteRow(path);
    Statement insert(db_, kInsert);
    for (const NoteText& entry : changed) {
        deleteRow(entry.note.relativePath);
        if (insert) insertRow(insert.stmt, entry);
    }
    sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
}

void SearchIndex::insertRow(sqlite3_stmt* insert, const NoteText& entry) {
    if (!entry.content) return;
    std::string title = titleOf(entry.note, *entry.content);
    sqlite3_reset(insert);
    bindText(insert, 1, entry.note.relativePath);
    bindText(insert, 2, title);
    bindText(insert, 3, entry.content->body);
    if (sqlite3_step(insert) != SQLITE_DONE) return;
    const std::int64_t row = sqlite3_last_insert_rowid(db_);
    rowByPath_.insert_or_assign(entry.note.relativePath, row);
    pathByRow_.insert_or_assign(row, entry.note.relativePath);
}

void SearchIndex::deleteRow(const std::string& relativePath) {
    auto it = rowByPath_.find(relativePath);
    if (it == rowByPath_.end()) return;
    const std::int64_t row = it->second;
    Statement remove(db_, kDelete);
    if (!remove) return;
    sqlite3_bind_int64(remove.stmt, 1, row);
    if (sqlite3_step(remove.stmt) != SQLITE_DONE) return;
    rowByPath_.erase(it);
    pathByRow_.erase(row);
    orderKeys_.erase(row);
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

    struct Ranked {
        double rank;
        std::int64_t row;
    };
    // Best first: lower rank, then the row's note earlier in vault order.
    auto better = [&](const Ranked& a, const Ranked& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.row != b.row && orderKey(a.row) < orderKey(b.row);
    };
    std::vector<Ranked> kept;  // a heap with the worst kept hit on top while bounded
    {
        Statement rank(db_, kRank);
        if (!rank) return hits;
        bindText(rank.stmt, 1, match);
        const std::size_t bound = limit < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(limit);
        while (sqlite3_step(rank.stmt) == SQLITE_ROW) {
            Ranked hit{sqlite3_column_double(rank.stmt, 1), sqlite3_column_int64(rank.stmt, 0)};
            if (kept.size() < bound) {
                kept.push_back(hit);
                if (limit >= 0) std::push_heap(kept.begin(), kept.end(), better);
            } else if (better(hit, kept.front())) {
                std::pop_heap(kept.begin(), kept.end(), better);
                kept.back() = hit;
                std::push_heap(kept.begin(), kept.end(), better);
            }
        }
    }
    std::sort(kept.begin(), kept.end(), better);

    if (kept.empty()) return hits;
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
