#include "kit/vault/search_index.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/support/files.hpp"
#include "kit/support/random.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/vault.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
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
// Ranking reads the rank of every hit and nothing else; the snippets are made afterwards for
// the hits kept only. kRank is SQLite's own bm25, used only when our ranking function could not
// be registered; kGather hands every hit to that function (see RankGathering below).
constexpr const char* kRank = "SELECT rowid, rank FROM notes WHERE notes MATCH ?;";
constexpr const char* kRankFunction = "welmora_rank";
constexpr const char* kGather = "SELECT welmora_rank(notes, ?2) FROM notes WHERE notes MATCH ?1;";
constexpr const char* kGatheringType = "welmora_rank_gathering";
// Each row's size in tokens, column by column, as FTS5 keeps it: one varint per column.
constexpr const char* kAllSizes = "SELECT id, sz FROM notes_docsize;";
constexpr const char* kOneSize = "SELECT sz FROM notes_docsize WHERE id = ?;";
// One row by its id, without the match: what the excerpts are made from.
constexpr const char* kRowText = "SELECT path, title, body FROM notes WHERE rowid = ?;";
// The kept hits' snippets in one pass over the match, when the excerpts cannot be made without
// it: the row filter is kept out of the table's own lookup ("+rowid"), since the table would run
// the whole match again for each row it is asked for, which for a prefix found in most notes
// costs as much as the ranking.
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

// Runs `sql`; false when it fails (the database says why).
bool execute(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Ends a transaction that failed part way, when the database has not ended it itself.
void rollBack(sqlite3* db) {
    if (sqlite3_get_autocommit(db) == 0) execute(db, "ROLLBACK;");
}

void bindText(sqlite3_stmt* stmt, int index, std::string_view value) {
    sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Binds `value` without a copy: it must outlive the statement's next step, and the binding is
// cleared after it (clearBindings). A note's body is inserted this way, since a copy of a big
// note costs as much memory as the note.
void bindTextInPlace(sqlite3_stmt* stmt, int index, std::string_view value) {
    sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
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

// What ranking gathers from one pass over a query's hits, to score them afterwards exactly as
// FTS5's bm25() does (k1 = 1.2, b = 0.75, its IDF floor), with the same operations in the same
// order so that every score is the same double. bm25() reads each hit's size from the table's
// %_docsize rows, a B-tree lookup per hit that makes a word found in every note cost ten times
// its match; the index keeps those sizes in memory instead (tokensByRow_). The phrases' IDF needs
// the number of rows holding each phrase: for a query of one phrase that is the number of hits,
// counted by the pass itself; for more, each phrase is run alone once, as bm25() does.
struct SearchIndex::RankGathering {
    const SearchIndex* index = nullptr;
    bool started = false;
    bool failed = false;
    int phrases = 0;
    sqlite3_int64 rows = 0;
    double averageTokens = 0;
    std::vector<double> idf;  // per phrase; for one phrase, worked out after the pass
    struct Hit {
        std::int64_t row;
        double tokens;
    };
    std::vector<Hit> hits;
    std::vector<double> frequencies;  // `phrases` per hit

    static double inverseFrequency(sqlite3_int64 rows, sqlite3_int64 holding) {
        double idf = std::log((rows - holding + 0.5) / (holding + 0.5));
        if (idf <= 0.0) idf = 1e-6;
        return idf;
    }

    // bm25() of hit `i`: the same expression, term by term, as SQLite's.
    double score(std::size_t i) const {
        const double k1 = 1.2;
        const double b = 0.75;
        const double D = hits[i].tokens;
        double score = 0.0;
        for (int p = 0; p < phrases; ++p) {
            const double frequency = frequencies[i * static_cast<std::size_t>(phrases) + static_cast<std::size_t>(p)];
            score += idf[static_cast<std::size_t>(p)] *
                     ((frequency * (k1 + 1.0)) / (frequency + k1 * (1 - b + b * D / averageTokens)));
        }
        return -1.0 * score;
    }

    static int countRow(const Fts5ExtensionApi*, Fts5Context*, void* count) {
        ++*static_cast<sqlite3_int64*>(count);
        return SQLITE_OK;
    }

    // Called by FTS5 for each hit of kGather.
    static void gather(const Fts5ExtensionApi* api, Fts5Context* context, sqlite3_context* result, int count, sqlite3_value** values) {
        sqlite3_result_null(result);
        auto* self = count == 1 ? static_cast<RankGathering*>(sqlite3_value_pointer(values[0], kGatheringType)) : nullptr;
        if (self == nullptr) {
            sqlite3_result_error(result, "welmora_rank: no gathering", -1);
            return;
        }
        if (self->failed) return;
        if (!self->started && !self->start(api, context)) {
            self->failed = true;
            return;
        }
        const std::int64_t row = api->xRowid(context);
        double tokens = 0;
        const std::vector<int>& sizes = self->index->tokensByRow_;
        if (row >= 0 && static_cast<std::uint64_t>(row) < sizes.size() && sizes[static_cast<std::size_t>(row)] >= 0) {
            tokens = static_cast<double>(sizes[static_cast<std::size_t>(row)]);
        } else {
            int size = 0;
            if (api->xColumnSize(context, -1, &size) != SQLITE_OK) {
                self->failed = true;
                return;
            }
            tokens = static_cast<double>(size);
        }
        self->hits.push_back({row, tokens});
        for (int p = 0; p < self->phrases; ++p) {
            // The phrase's instances in this row, each of weight 1 as bm25() counts them without
            // weights; a sum of ones is exact, in any order.
            double frequency = 0;
            Fts5PhraseIter iterator;
            int column = 0, offset = 0;
            if (api->xPhraseFirst(context, p, &iterator, &column, &offset) != SQLITE_OK) {
                self->failed = true;
                return;
            }
            for (; column >= 0; api->xPhraseNext(context, &iterator, &column, &offset)) frequency += 1.0;
            self->frequencies.push_back(frequency);
        }
    }

    bool start(const Fts5ExtensionApi* api, Fts5Context* context) {
        started = true;
        phrases = api->xPhraseCount(context);
        sqlite3_int64 tokens = 0;
        if (api->xRowCount(context, &rows) != SQLITE_OK || api->xColumnTotalSize(context, -1, &tokens) != SQLITE_OK) return false;
        averageTokens = static_cast<double>(tokens) / static_cast<double>(rows);
        if (phrases > 1) {
            for (int p = 0; p < phrases; ++p) {
                sqlite3_int64 holding = 0;
                if (api->xQueryPhrase(context, p, &holding, countRow) != SQLITE_OK) return false;
                idf.push_back(inverseFrequency(rows, holding));
            }
        }
        return true;
    }

    // Once the pass is over: the IDF of a query of one phrase, from the number of its hits.
    void finish() {
        if (started && phrases == 1) idf.assign(1, inverseFrequency(rows, static_cast<sqlite3_int64>(hits.size())));
    }
};

// The snippets of the kept hits, made without running the match a second time. FTS5's
// snippet(notes, 2, '', '', '…', 12) needs the instances of the query's phrases in the body,
// which only a pass over the match provides; for a prefix found in most notes that pass costs as
// much as the ranking. Yet the snippet depends on nothing but the body's tokens (their byte
// offsets, which of them start a sentence) and which tokens are instances, so for queries whose
// every phrase is one prefix token (what ftsQuery makes, whenever the table's tokenizer reads
// each piece as one token), the rows are read by their row ids and their bodies tokenized here by
// the table's own tokenizer: a token is an instance of a phrase when it starts with the phrase's
// token, as the table's prefix lookup matches its terms. The snippet is then chosen by the same
// rules as snippet() (below). As a check, the instances found in each row's title and body must
// number what the ranking pass counted; when they do not, or anything else is out of the
// ordinary, the table's snippet() is asked instead.
struct SearchIndex::Excerpts {
    fts5_tokenizer api{};
    Fts5Tokenizer* tokenizer = nullptr;

    static std::unique_ptr<Excerpts> make(fts5_api* fts5) {
        if (fts5 == nullptr) return nullptr;
        auto made = std::make_unique<Excerpts>();
        void* context = nullptr;
        if (fts5->xFindTokenizer(fts5, "unicode61", &context, &made->api) != SQLITE_OK || made->api.xCreate == nullptr) return nullptr;
        if (made->api.xCreate(context, nullptr, 0, &made->tokenizer) != SQLITE_OK || made->tokenizer == nullptr) return nullptr;
        return made;
    }
    ~Excerpts() {
        if (tokenizer != nullptr) api.xDelete(tokenizer);
    }

    // The tokens of a query piece, folded as the table folds them; false when the tokenizer fails.
    bool queryTokens(std::string_view piece, std::vector<std::string>& tokens) const {
        tokens.clear();
        if (piece.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
        auto add = [](void* out, int, const char* token, int bytes, int, int) -> int {
            static_cast<std::vector<std::string>*>(out)->emplace_back(token, static_cast<std::size_t>(bytes));
            return SQLITE_OK;
        };
        return api.xTokenize(tokenizer, &tokens, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, piece.data(),
                             static_cast<int>(piece.size()), add) == SQLITE_OK;
    }

    // The phrases of a match expression made by ftsQuery (pieces "word*" apart by spaces), each
    // as the one token the tokenizer makes of it; nothing when a piece is not one token.
    std::optional<std::vector<std::string>> phrases(const std::string& match) const {
        std::vector<std::string> out;
        std::vector<std::string> tokens;
        for (std::size_t at = 0; at < match.size();) {
            std::size_t end = match.find(' ', at);
            if (end == std::string::npos) end = match.size();
            const std::string_view piece(match.data() + at, end - at);
            if (piece.size() < 2 || piece.back() != '*') return std::nullopt;
            if (!queryTokens(piece.substr(0, piece.size() - 1), tokens) || tokens.size() != 1 || tokens[0].empty()) return std::nullopt;
            out.push_back(std::move(tokens[0]));
            at = end + 1;
        }
        if (out.empty()) return std::nullopt;
        return out;
    }

    struct Instance {
        int phrase;
        int token;
    };
    struct Span {
        int start, end;  // a token's byte offsets in the text
    };
    // What one tokenization of a row's column gathers: every phrase's count of instances, and
    // for the body the instances (in the table's order: by position, then phrase) and each
    // token's place in the text.
    struct Scan {
        const std::vector<std::string>* phrases = nullptr;
        std::vector<double>* counts = nullptr;
        std::vector<Instance>* found = nullptr;
        std::vector<Span>* spans = nullptr;
        int position = 0;
    };
    // Counts (and for the body records) the instances of the phrases at the next position, whose
    // token `matches(phrase)` tells whether it starts with a phrase.
    template <typename Matches>
    static void add(Scan& scan, const Matches& matches, int start, int end) {
        const int position = scan.position++;
        for (std::size_t p = 0; p < scan.phrases->size(); ++p) {
            if (matches((*scan.phrases)[p])) {
                (*scan.counts)[p] += 1.0;
                if (scan.found != nullptr) scan.found->push_back({static_cast<int>(p), position});
            }
        }
        if (scan.spans != nullptr) scan.spans->push_back({start, end});
    }

    // Tokenizes `text` into `scan`; false when the tokenizer fails or gives what the table would
    // not have counted as one position each (colocated tokens). A text all in ASCII is cut here
    // as the tokenizer cuts it, without its calls: its tokens are the runs of ASCII letters and
    // digits (the only ASCII characters of the categories it keeps: letters, numbers, private
    // use), folded to lower case.
    bool tokenize(std::string_view text, Scan& scan) const {
        if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
        if (text::isASCII(text)) {
            const auto letterOrDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
            const char* data = text.data();
            for (std::size_t at = 0; at < text.size();) {
                if (!letterOrDigit(data[at])) {
                    ++at;
                    continue;
                }
                const std::size_t start = at;
                while (at < text.size() && letterOrDigit(data[at])) ++at;
                const std::size_t length = at - start;
                add(
                    scan,
                    [&](const std::string& phrase) {
                        if (length < phrase.size()) return false;
                        for (std::size_t i = 0; i < phrase.size(); ++i) {
                            const char c = data[start + i];
                            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != phrase[i]) return false;
                        }
                        return true;
                    },
                    static_cast<int>(start), static_cast<int>(at));
            }
            return true;
        }
        auto each = [](void* context, int flags, const char* token, int bytes, int start, int end) -> int {
            if ((flags & FTS5_TOKEN_COLOCATED) != 0 || bytes < 0) return SQLITE_ERROR;
            const auto length = static_cast<std::size_t>(bytes);
            add(
                *static_cast<Scan*>(context),
                [&](const std::string& phrase) { return length >= phrase.size() && std::memcmp(token, phrase.data(), phrase.size()) == 0; },
                start, end);
            return SQLITE_OK;
        };
        return api.xTokenize(tokenizer, &scan, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), each) == SQLITE_OK;
    }

    static constexpr int kTokens = 12;  // the snippet's length in tokens

    // The first token of the snippet snippet() picks: every instance is tried as the start of a
    // window (centred on the instances it holds), and so is the start of the sentence holding it;
    // a window scores 1000 for each phrase it holds and 1 for each further instance, a sentence's
    // start 100 more (120 for the body's first token); the first best window wins.
    // `sentences` and `seen` (one per phrase) are room for the work, kept from row to row.
    static int bestStart(const std::vector<Span>& tokens, std::string_view body, const std::vector<Instance>& found,
                         std::vector<int>& sentences, std::vector<unsigned char>& seen) {
        if (found.empty()) return 0;
        const int size = static_cast<int>(tokens.size());
        // The tokens that start a sentence: the first, and any after white space that follows a
        // full stop or a colon.
        sentences.clear();
        for (int t = 0; t < size; ++t) {
            if (t == 0) {
                sentences.push_back(0);
                continue;
            }
            int i = tokens[static_cast<std::size_t>(t)].start - 1;
            char c = 0;
            for (; i >= 0; --i) {
                c = body[static_cast<std::size_t>(i)];
                if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            }
            if (i != tokens[static_cast<std::size_t>(t)].start - 1 && (c == '.' || c == ':')) sentences.push_back(t);
        }
        // The score of the window of kTokens tokens from `from`, and where snippet() would start it
        // to centre its instances. The instances go by position, so the window's are the ones from
        // the first at or after `from`.
        auto score = [&](int from, int* adjusted) {
            std::fill(seen.begin(), seen.end(), 0);
            auto it = std::lower_bound(found.begin(), found.end(), from, [](const Instance& a, int at) { return a.token < at; });
            const std::int64_t end = static_cast<std::int64_t>(from) + kTokens;
            int total = 0, first = -1, last = 0;
            for (; it != found.end() && it->token < end; ++it) {
                unsigned char& phraseSeen = seen[static_cast<std::size_t>(it->phrase)];
                total += phraseSeen ? 1 : 1000;
                phraseSeen = 1;
                if (first < 0) first = it->token;
                last = it->token + 1;
            }
            if (adjusted != nullptr) {
                std::int64_t start = first - (kTokens - (last - first)) / 2;
                if (start + kTokens > size) start = size - kTokens;
                if (start < 0) start = 0;
                *adjusted = static_cast<int>(start);
            }
            return total;
        };
        int best = 0, bestScore = 0;
        // The sentence holding each instance: the instances go by position, so the search for it
        // goes on from the previous instance's.
        std::size_t j = 0;
        for (const Instance& instance : found) {
            const int at = instance.token;
            int adjusted = 0;
            if (const int s = score(at, &adjusted); s > bestScore) bestScore = s, best = adjusted;
            if (!sentences.empty() && size > kTokens) {
                while (j + 1 < sentences.size() && sentences[j + 1] <= at) ++j;
                if (sentences[j] < at) {
                    const int s = score(sentences[j], nullptr) + (sentences[j] == 0 ? 120 : 100);
                    if (s > bestScore) bestScore = s, best = sentences[j];
                }
            }
        }
        return best;
    }

    // The snippet from token `start`: the body's text from that token (from the body's first byte
    // when it is the first) to the end of the last token of the window, with an ellipsis where
    // text was left out before or after; to the body's end when the window reaches its last token.
    static std::string snippet(const std::vector<Span>& tokens, std::string_view body, int start) {
        static constexpr std::string_view ellipsis = "\u2026";
        const int size = static_cast<int>(tokens.size());
        const std::size_t from = start > 0 ? static_cast<std::size_t>(tokens[static_cast<std::size_t>(start)].start) : 0;
        const int last = start + kTokens - 1;
        std::string out;
        if (start > 0) out += ellipsis;
        if (last >= size - 1) {
            out += body.substr(from);
        } else {
            out += body.substr(from, static_cast<std::size_t>(tokens[static_cast<std::size_t>(last)].end) - from);
            out += ellipsis;
        }
        return out;
    }
};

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

std::vector<SearchIndex::Ranked> SearchIndex::ranked(const std::string& match, int limit, std::vector<double>* frequencies) const {
    if (frequencies != nullptr) frequencies->clear();
    // Best first: lower rank, then the row's note earlier in vault order.
    auto better = [&](const Ranked& a, const Ranked& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.row != b.row && orderKey(a.row) < orderKey(b.row);
    };
    std::vector<Ranked> kept;  // a heap with the worst kept hit on top while bounded
    const std::size_t bound = limit < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(limit);
    auto keep = [&](const Ranked& hit) {
        if (kept.size() < bound) {
            kept.push_back(hit);
            if (limit >= 0) std::push_heap(kept.begin(), kept.end(), better);
        } else if (better(hit, kept.front())) {
            std::pop_heap(kept.begin(), kept.end(), better);
            kept.back() = hit;
            std::push_heap(kept.begin(), kept.end(), better);
        }
    };
    // Our ranking when it could gather the whole pass; else (not registered, or the pass failed
    // part way, when the number of hits is not known) SQLite's own.
    bool done = false;
    RankGathering gathering;
    if (ranking_) {
        gathering.index = this;
        Statement gather(db_, kGather);
        if (gather) {
            bindText(gather.stmt, 1, match);
            sqlite3_bind_pointer(gather.stmt, 2, &gathering, kGatheringType, nullptr);
            int step = SQLITE_ROW;
            while ((step = sqlite3_step(gather.stmt)) == SQLITE_ROW) {
            }
            if (step == SQLITE_DONE && !gathering.failed) {
                gathering.finish();
                for (std::size_t i = 0; i < gathering.hits.size(); ++i) keep({gathering.score(i), gathering.hits[i].row});
                done = true;
            }
        }
    }
    if (!done) {
        Statement rank(db_, kRank);
        if (!rank) return kept;
        bindText(rank.stmt, 1, match);
        while (sqlite3_step(rank.stmt) == SQLITE_ROW) keep({sqlite3_column_double(rank.stmt, 1), sqlite3_column_int64(rank.stmt, 0)});
    }
    std::sort(kept.begin(), kept.end(), better);
    // The kept hits' phrase counts, found among the gathered hits, which come in row order.
    if (done && frequencies != nullptr) {
        const auto byRow = [](const RankGathering::Hit& a, const RankGathering::Hit& b) { return a.row < b.row; };
        if (std::is_sorted(gathering.hits.begin(), gathering.hits.end(), byRow)) {
            const auto phrases = static_cast<std::size_t>(gathering.phrases);
            frequencies->reserve(kept.size() * phrases);
            for (const Ranked& hit : kept) {
                auto at = std::lower_bound(gathering.hits.begin(), gathering.hits.end(), RankGathering::Hit{hit.row, 0}, byRow);
                if (at == gathering.hits.end() || at->row != hit.row) {
                    frequencies->clear();
                    break;
                }
                const auto place = static_cast<std::size_t>(at - gathering.hits.begin());
                const auto first = gathering.frequencies.begin() + static_cast<std::ptrdiff_t>(place * phrases);
                frequencies->insert(frequencies->end(), first, first + static_cast<std::ptrdiff_t>(phrases));
            }
        }
    }
    return kept;
}

bool SearchIndex::excerpts(const std::string& match, const std::vector<Ranked>& kept, const std::vector<double>& frequencies,
                           std::vector<SearchResult>& hits) const {
    if (excerpts_ == nullptr || kept.empty()) return false;
    const std::optional<std::vector<std::string>> phrases = excerpts_->phrases(match);
    if (!phrases || frequencies.size() != kept.size() * phrases->size()) return false;
    Statement select(db_, kRowText);
    if (!select) return false;
    std::vector<SearchResult> made;
    made.reserve(kept.size());
    std::vector<Excerpts::Span> spans;
    std::vector<Excerpts::Instance> found;
    std::vector<double> counts(phrases->size());
    std::vector<int> sentences;
    std::vector<unsigned char> seen(phrases->size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
        sqlite3_reset(select.stmt);
        sqlite3_bind_int64(select.stmt, 1, kept[k].row);
        if (sqlite3_step(select.stmt) != SQLITE_ROW) return false;
        SearchResult hit{columnText(select.stmt, 0), columnText(select.stmt, 1), {}};
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.stmt, 2));
        const std::string_view body =
            text == nullptr ? std::string_view() : std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(select.stmt, 2)));
        // SQLite's snippet() stops its text at a zero byte; such a body is left to it.
        if (body.find('\0') != std::string_view::npos) return false;
        std::fill(counts.begin(), counts.end(), 0.0);
        spans.clear();
        found.clear();
        Excerpts::Scan titleScan{&*phrases, &counts, nullptr, nullptr, 0};
        Excerpts::Scan bodyScan{&*phrases, &counts, &found, &spans, 0};
        if (!excerpts_->tokenize(hit.title, titleScan) || !excerpts_->tokenize(body, bodyScan)) return false;
        // The table counted each phrase's instances in the row while ranking it: the same here, or
        // the table is asked.
        if (!std::equal(counts.begin(), counts.end(), frequencies.begin() + static_cast<std::ptrdiff_t>(k * phrases->size())))
            return false;
        const int start = Excerpts::bestStart(spans, body, found, sentences, seen);
        hit.snippet = Excerpts::snippet(spans, body, start);
        made.push_back(std::move(hit));
    }
    hits = std::move(made);
    return true;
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
