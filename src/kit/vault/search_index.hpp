#pragma once
// The full-text index of one vault's notes: a private in-memory SQLite database holding one
// FTS5 table, rebuilt whole from the notes on disk by its one owner.
#include "kit/vault/vault_snapshot.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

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

// Not safe for use from several threads at once; its owner confines it to one.
class SearchIndex {
public:
    // Opens the database and creates the table. Never fails: without a database or without
    // FTS5 the index is not `available()`, rebuilds do nothing and every search answers nothing.
    SearchIndex();
    ~SearchIndex();
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    bool available() const { return available_; }

    // Replaces the whole content with the vault's notes as they are on disk. Notes that cannot
    // be read as UTF-8 are left out. Never fails.
    void rebuild(const Vault& vault);
    // The same from texts already read.
    void rebuild(const VaultSnapshot& snapshot);
    // The same from texts still being read by other threads: before it looks at note `i` the
    // rebuild calls `waitForNote(i)`, which returns once that note's slot is filled in.
    void rebuild(const VaultSnapshot& snapshot, const std::function<void(std::size_t)>& waitForNote);

    // Hits for the user's query, best first, at most `limit` (a negative limit sets no bound).
    // Never fails: any failure gives an empty or shortened list.
    std::vector<SearchResult> search(std::string_view query, int limit) const;

    // The FTS5 match expression for a query: lowercased, cut at every character that is not a
    // letter, mark or number, each piece a prefix term ("hello* world*"). Empty when nothing is
    // left. No FTS5 operator or quote can reach the table through it.
    static std::string ftsQuery(std::string_view query);

private:
    // Replaces the database with a new, empty one holding the table; false when that fails.
    bool openFresh();

    sqlite3* db_ = nullptr;
    bool available_ = false;
};

}  // namespace welmora
