#pragma once
// The statements and values of SQLite as the full-text index's files use them: a prepared
// statement that finalizes itself, and binding and reading text.
#include <sqlite3.h>

#include <string>
#include <string_view>

namespace welmora {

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

// Runs `sql`; false when it fails (the database says why).
inline bool execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Ends a transaction that failed part way, when the database has not ended it itself.
inline void rollBack(sqlite3* db) {
    if (sqlite3_get_autocommit(db) == 0) execute(db, "ROLLBACK;");
}

inline void bindText(sqlite3_stmt* stmt, int index, std::string_view value) {
    sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Binds `value` without a copy: it must outlive the statement's next step, and the binding is
// cleared after it (clearBindings). A note's body is inserted this way, since a copy of a big
// note costs as much memory as the note.
inline void bindTextInPlace(sqlite3_stmt* stmt, int index, std::string_view value) {
    sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
}

inline std::string columnText(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (text == nullptr) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace welmora
