#pragma once
// The format of the indexes kept between runs (IndexCache), for the files that read and write it:
// the cache folder's files and names, the file of notes (its head and its records), the file of
// changes a quick end keeps beside it, and the encoding and seal all of them share. Nothing
// outside the cache includes this header.
//
// The cache folder (IndexCache::folderFor: indexes/<hash of the vault's real path>, mode 0700):
// - "search-" + a UUID + ".db": a full-text database (SearchIndex::inFile). No other name, nor a
//   link of that name, is ever taken or removed as one. The one the file of notes names is kept;
//   the others, of earlier runs, go when the cache is written, once nothing holds them.
// - "notes", the file of notes, written whole by IndexCache::save:
//   - the head: "welmora index cache\n", the format's version (kFormatVersion), the program's
//     identity (its build id), the vault's real path, the database's file name, its size and its
//     checksum; then the link index's table of target keys (LinkIndex::KeptTargets: the keys'
//     text and two arrays); then the table of record starts: their count and, for each note, where
//     its record starts after the table;
//   - the records, one per note in the vault's order: its path, its stamp (size, modification and
//     change times in nanoseconds, inode, device), flags (kKnown, kSettled, kReadable, kHasRow),
//     its full-text row when it has one, the link index's resolution of it (the links into it,
//     each a note id and a text; the lookup keys of its own links), and, when it was readable,
//     its wikilinks as the link index keeps them (the raw text, the ends, each link parsed), its
//     Markdown link destinations and its tags;
//   - the seal: the checksum of everything before it.
// - "notes-changes", the file of changes (IndexCache::saveChanges, a quick end): "welmora index
//   cache changes\n", the version and the program's identity, the database's name, its size and
//   checksum as the file of notes has them and as the changes left them, then each note whose
//   record no longer holds with its row now (or none); sealed the same way. It counts only beside
//   the very file of notes it starts from; writing the file of notes removes it.
//
// Encoding: integers in the machine's byte order (a cache is read only by the build that wrote
// it, on the same machine), a text as its length (u64) and its bytes, an optional text as a byte
// 0 or 1 and then the text, an array of plain values as its count (u64) and their bytes.
// A file that does not read back exactly (cut short, a count beyond what is left, a flag out of
// range, bytes left over) is Malformed, and the cache is read whole again.
#include "kit/vault/file_stamp.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace welmora {

namespace cache_format {

// ---- the folder's files ----

constexpr const char* kNotesFile = "notes";
constexpr const char* kChangesFile = "notes-changes";
constexpr std::string_view kDatabasePrefix = "search-";
constexpr std::string_view kDatabaseSuffix = ".db";
constexpr std::string_view kMagic = "welmora index cache\n";
constexpr std::string_view kChangesMagic = "welmora index cache changes\n";
// Raised whenever what the file of notes holds, or how, changes.
constexpr std::uint32_t kFormatVersion = 3;

// Whether `name` is one the cache gives its databases: "search-" + a UUID + ".db".
bool isDatabaseName(std::string_view name);
// A new such name.
std::string newDatabaseName();

// ---- the seal and the identities ----

// A checksum of bytes: it finds a file cut short, overwritten or mixed up, not a forgery (the
// cache is the user's own).
std::uint64_t checksum(std::string_view bytes);
// `body` followed by its checksum.
std::string sealed(std::string body);
// The bytes before the seal when the seal holds; nothing otherwise.
std::optional<std::string_view> unsealed(std::string_view bytes);

// The size and checksum of an open file (a database), read through a private mapping.
struct FileSum {
    std::uint64_t size = 0;
    std::uint64_t sum = 0;
    friend bool operator==(const FileSum&, const FileSum&) = default;
};
// Nothing when it cannot be read.
std::optional<FileSum> fileSum(int fd);

// What identifies this build of the program: the build id the linker wrote into it, so that a
// cache is only ever read by the very code that wrote it.
const std::string& thisProgram();
// The vault's real path, as the head names it.
std::string realPathOf(const std::filesystem::path& root);

// ---- the encoding ----

class Writer {
public:
    void u8(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
    void u32(std::uint32_t value) { raw(&value, sizeof value); }
    void u64(std::uint64_t value) { raw(&value, sizeof value); }
    void i64(std::int64_t value) { raw(&value, sizeof value); }
    void text(std::string_view value) {
        u64(value.size());
        out_.append(value);
    }
    void optionalText(const std::optional<std::string>& value) {
        u8(value ? 1 : 0);
        if (value) text(*value);
    }
    // Values of a plain type, one after another as they lie in memory, after their count.
    template <typename T>
    void array(const std::vector<T>& values) {
        static_assert(std::is_trivially_copyable_v<T>);
        u64(values.size());
        raw(values.data(), values.size() * sizeof(T));
    }
    std::string& bytes() { return out_; }

private:
    void raw(const void* value, std::size_t size) { out_.append(static_cast<const char*>(value), size); }
    std::string out_;
};

struct Malformed : std::runtime_error {
    Malformed() : std::runtime_error("malformed index cache") {}
};

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
    std::uint32_t u32() { return value<std::uint32_t>(); }
    std::uint64_t u64() { return value<std::uint64_t>(); }
    std::int64_t i64() { return value<std::int64_t>(); }
    std::string_view text() {
        const std::uint64_t size = u64();
        if (size > in_.size() - at_) throw Malformed();
        return take(static_cast<std::size_t>(size));
    }
    std::optional<std::string> optionalText() {
        const std::uint8_t present = u8();
        if (present > 1) throw Malformed();
        if (present == 0) return std::nullopt;
        return std::string(text());
    }
    // A count of items each at least `least` bytes long, checked against what is left.
    std::size_t count(std::size_t least) {
        const std::uint64_t n = u64();
        if (n > (in_.size() - at_) / least) throw Malformed();
        return static_cast<std::size_t>(n);
    }
    // Values written by Writer::array, copied whole.
    template <typename T>
    std::vector<T> array() {
        static_assert(std::is_trivially_copyable_v<T>);
        std::vector<T> values(count(sizeof(T)));
        if (!values.empty()) std::memcpy(values.data(), take(values.size() * sizeof(T)).data(), values.size() * sizeof(T));
        return values;
    }
    bool atEnd() const { return at_ == in_.size(); }
    std::size_t left() const { return in_.size() - at_; }

private:
    template <typename T>
    T value() {
        T out;
        std::memcpy(&out, take(sizeof out).data(), sizeof out);
        return out;
    }
    std::string_view take(std::size_t size) {
        if (size > in_.size() - at_) throw Malformed();
        std::string_view part = in_.substr(at_, size);
        at_ += size;
        return part;
    }
    std::string_view in_;
    std::size_t at_ = 0;
};

// ---- the file of notes: its head ----

// The head's first fields: what wrote the file, for which vault, with which database.
struct Head {
    std::string program;
    std::string vaultPath;
    std::string database;  // the full-text database's file name in the folder
    FileSum databaseSum;
};
// Reads those fields; nothing when the file is of another format or names no database of the
// cache's. Throws Malformed when cut short.
std::optional<Head> readHead(Reader& in);
// The head written for these indexes, up to the table of record starts; false when the links'
// table of target keys does not fit the vault's notes.
bool writeHead(Writer& out, const Vault& vault, const LinkIndex& links, const std::string& database, const FileSum& databaseSum);
// The links' table of target keys and the table of record starts, which follow the first fields.
LinkIndex::KeptTargets readTargets(Reader& in);
std::vector<std::uint64_t> readRecordStarts(Reader& in);

// The file of notes in `folder` opened for reading, never through a symbolic link: a link at its
// name is none of the cache's. -1 with errno set when it cannot be opened.
int openNotesFile(const std::filesystem::path& folder);
// The head of the file of notes in `folder`, read from the file's start without the rest, never
// through a link nor from anything that would keep the read waiting (a pipe at the name);
// nothing when the file is missing, of another format, or cut short.
std::optional<Head> notesHead(const std::filesystem::path& folder);

// ---- the file of notes: its records ----

enum NoteFlags : std::uint8_t { kKnown = 1, kSettled = 2, kReadable = 4, kHasRow = 8 };

// One note as the cache holds it; its path points into the file's bytes.
struct CachedNote {
    std::string_view path;
    FileStamp stamp;
    std::optional<std::int64_t> row;
    bool readable = false;
    std::optional<LinkIndex::StoredLinks> wikilinks;
    std::vector<std::string> markdownTargets;
    std::vector<std::string> tags;
    LinkIndex::Resolution resolution;
};
CachedNote readCachedNote(Reader& in);
// The table of record starts and the records of the vault's notes, in vault order; false when
// the links' resolutions do not fit the vault's notes.
bool writeRecords(Writer& out, const Vault& vault, const LinkIndex& links, const TagIndex& tags, const FileStamps& stamps,
                  const std::unordered_map<std::string, std::int64_t>& rows);

// ---- the file of changes ----

// The changes kept since a file of notes was written: the database as they leave it, and the
// notes whose records in that file no longer hold, each with its row in the database now (none
// for a note gone, or one without a row).
struct KeptChanges {
    std::string database;
    FileSum from;  // the database as the file of notes has it
    FileSum to;    // the database as the changes leave it
    std::unordered_map<std::string, std::optional<std::int64_t>> rows;
};
// The file's bytes, sealed.
std::string writeChanges(const KeptChanges& changes);
// The changes kept in `folder` when this build wrote them whole; nothing when there are none or
// they cannot be read.
std::optional<KeptChanges> readChanges(const std::filesystem::path& folder);

}  // namespace cache_format

}  // namespace welmora
