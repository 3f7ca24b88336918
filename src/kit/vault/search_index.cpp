#include "kit/vault/search_index.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/vault.hpp"

#include <sqlite3.h>

#include <functional>
#include <optional>

namespace welmora {

namespace {

constexpr const char* kCreateTable =
    "CREATE VIRTUAL TABLE notes USING fts5(\n    path UNINDEXED, title, body, tokenize='unicode61'\n);";
constexpr const char* kInsert = "INSERT INTO notes(path,title,body) VALUES(?,?,?);";
constexpr const char* kSearch =
    "SELECT path, title, snippet(notes, 2, '', '', '\u2026', 12)\nFROM notes WHERE notes MATCH ? ORDER BY rank LIMIT ?;";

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

}  // namespace

SearchIndex::SearchIndex() { available_ = openFresh(); }

bool SearchIndex::openFresh() {
    sqlite3_close(db_);
    db_ = nullptr;
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
    }
    return sqlite3_exec(db_, kCreateTable, nullptr, nullptr, nullptr) == SQLITE_OK;
}

SearchIndex::~SearchIndex() { sqlite3_close(db_); }

void SearchIndex::rebuild(const Vault& vault) { rebuild(VaultSnapshot::read(vault)); }

void SearchIndex::rebuild(const VaultSnapshot& snapshot) { rebuild(snapshot, [](std::size_t) {}); }

void SearchIndex::rebuild(const VaultSnapshot& snapshot, const std::function<void(std::size_t)>& waitForNote) {
    if (!available_) return;
    // Emptied first, by starting over with a new private database: deleting (or dropping) every
    // row of an FTS5 table costs about as much as filling it, releasing a database in memory
    // costs next to nothing. Should that fail, the index answers nothing until the next rebuild.
    if (!openFresh()) return;
    sqlite3_exec(db_, "BEGIN;", nullptr, nullptr, nullptr);
    Statement insert(db_, kInsert);
    if (!insert) {
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        return;
    }
    for (std::size_t i = 0; i < snapshot.notes.size(); ++i) {
        waitForNote(i);
        const NoteText& entry = snapshot.notes[i];
        if (!entry.content) continue;
        std::string title = titleOf(entry.note, *entry.content);
        sqlite3_reset(insert.stmt);
        bindText(insert.stmt, 1, entry.note.relativePath);
        bindText(insert.stmt, 2, title);
        bindText(insert.stmt, 3, entry.content->body);
        sqlite3_step(insert.stmt);
    }
    sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
}

std::vector<SearchResult> SearchIndex::search(std::string_view query, int limit) const {
    std::vector<SearchResult> hits;
    if (!available_ || db_ == nullptr) return hits;
    std::string match = ftsQuery(query);
    if (match.empty()) return hits;
    Statement select(db_, kSearch);
    if (!select) return hits;
    bindText(select.stmt, 1, match);
    sqlite3_bind_int(select.stmt, 2, limit);
    while (sqlite3_step(select.stmt) == SQLITE_ROW)
        hits.push_back(SearchResult{columnText(select.stmt, 0), columnText(select.stmt, 1), columnText(select.stmt, 2)});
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
