#include "kit/vault/index_cache.hpp"

#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/freed_memory.hpp"
#include "kit/support/hex.hpp"
#include "kit/support/parallel.hpp"
#include "kit/support/random.hpp"
#include "kit/support/scope_exit.hpp"
#include "kit/support/sha256.hpp"
#include "kit/vault/index_parts.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/index_update.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace welmora {

namespace {

// Hands the allocator's free pages back once everything made in a scope is freed (writing the
// kept indexes goes through buffers as large as the file of notes). Declared first in the
// scope, so that it goes last.
struct TrimAfter {
    TrimAfter() = default;
    TrimAfter(const TrimAfter&) = delete;
    TrimAfter& operator=(const TrimAfter&) = delete;
    ~TrimAfter() { IndexCache::handBackMemory(); }
};

// The file of notes and the prefix of the full-text databases in a vault's cache folder.
constexpr const char* kNotesFile = "notes";
// The changes kept since the file of notes was written (IndexCache::saveChanges).
constexpr const char* kChangesFile = "notes-changes";
constexpr std::string_view kChangesMagic = "welmora index cache changes\n";
constexpr std::string_view kDatabasePrefix = "search-";
constexpr std::string_view kDatabaseSuffix = ".db";
constexpr std::string_view kMagic = "welmora index cache\n";
// Raised whenever what the file of notes holds, or how, changes.
constexpr std::uint32_t kFormatVersion = 3;

// A checksum of bytes: four lanes of a multiply-and-shift mix over 8-byte words, cut into 1 MiB
// chunks hashed on all cores and then mixed in order. It finds a file cut short, overwritten
// or mixed up, not a forgery (the cache is the user's own).
constexpr std::size_t kChunk = std::size_t{1} << 20;

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    h ^= word;
    h *= 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 29);
}

std::uint64_t chunkHash(const unsigned char* data, std::size_t size) {
    std::uint64_t lanes[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL};
    std::size_t at = 0;
    for (; at + 32 <= size; at += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            std::uint64_t word;
            std::memcpy(&word, data + at + 8 * lane, 8);
            lanes[lane] = mix(lanes[lane], word);
        }
    }
    std::uint64_t h = mix(mix(mix(lanes[0], lanes[1]), lanes[2]), lanes[3]);
    for (; at < size; ++at) h = mix(h, data[at]);
    return mix(h, size);
}

std::uint64_t checksum(const unsigned char* data, std::size_t size) {
    const std::size_t chunks = (size + kChunk - 1) / kChunk;
    std::vector<std::uint64_t> hashes(chunks);
    parallelFor(chunks, [&](std::size_t i) {
        const std::size_t from = i * kChunk;
        hashes[i] = chunkHash(data + from, std::min(kChunk, size - from));
    });
    std::uint64_t h = mix(0x452821e638d01377ULL, size);
    for (std::uint64_t part : hashes) h = mix(h, part);
    return h;
}

std::uint64_t checksum(std::string_view bytes) {
    return checksum(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The size and checksum of an open file, read through a private mapping; nothing when it cannot
// be read.
struct FileSum {
    std::uint64_t size = 0;
    std::uint64_t sum = 0;
    friend bool operator==(const FileSum&, const FileSum&) = default;
};

std::optional<FileSum> fileSum(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return FileSum{0, checksum(std::string_view())};
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    const FileSum sum{size, checksum(static_cast<const unsigned char*>(mapped), size)};
    ::munmap(mapped, size);
    return sum;
}

// What identifies this build of the program: the build id the linker wrote into it, so that a
// cache is only ever read by the very code that wrote it. Without one, the executable's size and
// modification time.
std::string programIdentity() {
    std::string identity;
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, std::size_t, void* data) {
            auto& found = *static_cast<std::string*>(data);
            // The first object is the program itself.
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_NOTE) continue;
                const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
                std::size_t offset = 0;
                while (offset + sizeof(ElfW(Nhdr)) <= header.p_memsz) {
                    ElfW(Nhdr) note;
                    std::memcpy(&note, at + offset, sizeof note);
                    const std::size_t nameAt = offset + sizeof note;
                    const std::size_t descAt = nameAt + ((note.n_namesz + 3) & ~std::size_t{3});
                    const std::size_t next = descAt + ((note.n_descsz + 3) & ~std::size_t{3});
                    if (next > header.p_memsz) break;
                    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(at + nameAt, "GNU", 4) == 0) {
                        found.assign(reinterpret_cast<const char*>(at + descAt), note.n_descsz);
                        return 1;
                    }
                    offset = next;
                }
            }
            return 1;
        },
        &identity);
    if (!identity.empty()) return "build-id:" + identity;
    struct stat st{};
    if (::stat("/proc/self/exe", &st) == 0)
        return "program:" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    return "program:unknown";
}

const std::string& thisProgram() {
    static const std::string identity = programIdentity();
    return identity;
}

std::string realPathOf(const fs::path& root) {
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    return ec ? root.lexically_normal().native() : real.native();
}

// The file of notes, written and read field by field in the machine's byte order (a cache is read
// by the build that wrote it, on the same machine).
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

enum NoteFlags : std::uint8_t { kKnown = 1, kSettled = 2, kReadable = 4, kHasRow = 8 };

void writeStamp(Writer& out, const FileStamp& stamp) {
    out.u64(stamp.size);
    out.i64(stamp.modifiedNs);
    out.i64(stamp.changedNs);
    out.u64(stamp.inode);
    out.u64(stamp.device);
}

// One note as the cache holds it.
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

Wikilink readWikilink(Reader& in) {
    Wikilink link;
    link.target = std::string(in.text());
    link.heading = in.optionalText();
    link.blockRef = in.optionalText();
    link.alias = in.optionalText();
    const std::uint8_t embed = in.u8();
    if (embed > 1) throw Malformed();
    link.isEmbed = embed == 1;
    link.raw = std::string(in.text());
    return link;
}

void writeWikilink(Writer& out, const Wikilink& link) {
    out.text(link.target);
    out.optionalText(link.heading);
    out.optionalText(link.blockRef);
    out.optionalText(link.alias);
    out.u8(link.isEmbed ? 1 : 0);
    out.text(link.raw);
}

CachedNote readCachedNote(Reader& in) {
    CachedNote note;
    note.path = in.text();
    note.stamp.size = in.u64();
    note.stamp.modifiedNs = in.i64();
    note.stamp.changedNs = in.i64();
    note.stamp.inode = in.u64();
    note.stamp.device = in.u64();
    const std::uint8_t flags = in.u8();
    if (flags > (kKnown | kSettled | kReadable | kHasRow)) throw Malformed();
    note.stamp.known = (flags & kKnown) != 0;
    note.stamp.settled = (flags & kSettled) != 0;
    note.readable = (flags & kReadable) != 0;
    if ((flags & kHasRow) != 0) note.row = in.i64();
    note.resolution.backlinks.resize(in.count(4 + 8));
    for (auto& [source, text] : note.resolution.backlinks) {
        source = in.u32();
        text = std::string(in.text());
    }
    note.resolution.lookupKeys.resize(in.count(8));
    for (std::uint64_t& key : note.resolution.lookupKeys) key = in.u64();
    if (!note.readable) return note;
    std::string raw(in.text());
    std::vector<std::uint32_t> ends(in.count(4));
    for (std::uint32_t& end : ends) end = in.u32();
    std::vector<Wikilink> parsed(in.count(8 + 1 + 1 + 1 + 1 + 8));
    for (Wikilink& link : parsed) link = readWikilink(in);
    note.wikilinks = LinkIndex::StoredLinks::restore(std::move(raw), std::move(ends), std::move(parsed));
    if (!note.wikilinks) throw Malformed();
    note.markdownTargets.resize(in.count(8));
    for (std::string& target : note.markdownTargets) target = std::string(in.text());
    note.tags.resize(in.count(8));
    for (std::string& tag : note.tags) tag = std::string(in.text());
    return note;
}

// The header of the file of notes, up to the notes.
struct Header {
    std::string database;  // the full-text database's file name in the folder
    FileSum databaseSum;
};

// The changes kept since a file of notes was written (IndexCache::saveChanges): the database as
// they leave it, and the notes whose records in that file no longer hold, each with its row in the
// database now (none for a note gone, or one without a row).
struct KeptChanges {
    std::string database;
    FileSum from;  // the database as the file of notes has it
    FileSum to;    // the database as the changes leave it
    std::unordered_map<std::string, std::optional<std::int64_t>> rows;
};

std::string writeChanges(const KeptChanges& changes) {
    Writer out;
    out.text(kChangesMagic);
    out.u32(kFormatVersion);
    out.text(thisProgram());
    out.text(changes.database);
    out.u64(changes.from.size);
    out.u64(changes.from.sum);
    out.u64(changes.to.size);
    out.u64(changes.to.sum);
    out.u64(changes.rows.size());
    for (const auto& [path, row] : changes.rows) {
        out.text(path);
        out.u8(row ? 1 : 0);
        out.i64(row.value_or(0));
    }
    return std::move(out.bytes());
}

// The changes in `body` (sealed bytes without their checksum), when this build wrote them;
// throws Malformed for bytes it cannot read.
std::optional<KeptChanges> readChanges(std::string_view body) {
    Reader in(body);
    if (in.text() != kChangesMagic || in.u32() != kFormatVersion || in.text() != thisProgram()) return std::nullopt;
    KeptChanges changes;
    changes.database = std::string(in.text());
    changes.from.size = in.u64();
    changes.from.sum = in.u64();
    changes.to.size = in.u64();
    changes.to.sum = in.u64();
    const std::size_t count = in.count(8 + 1 + 8);
    for (std::size_t i = 0; i < count; ++i) {
        std::string path(in.text());
        const std::uint8_t hasRow = in.u8();
        const std::int64_t row = in.i64();
        if (hasRow > 1) throw Malformed();
        changes.rows.emplace(std::move(path), hasRow == 1 ? std::optional<std::int64_t>(row) : std::nullopt);
    }
    if (!in.atEnd()) throw Malformed();
    return changes;
}

// Whether `name` is one the cache gives its databases: "search-" + a UUID + ".db". No other
// file of the folder is ever taken for one of them (nor removed as one).
bool isDatabaseName(std::string_view name) {
    if (name.size() <= kDatabasePrefix.size() + kDatabaseSuffix.size() || !name.starts_with(kDatabasePrefix) ||
        !name.ends_with(kDatabaseSuffix))
        return false;
    const std::string_view id = name.substr(kDatabasePrefix.size(), name.size() - kDatabasePrefix.size() - kDatabaseSuffix.size());
    return UUID::parse(id).has_value();
}

// The file of notes in `folder` opened for reading, never through a symbolic link: a link at its
// name is none of the cache's. -1 with errno set when it cannot be opened.
int openNotesFile(const fs::path& folder) {
    return ::open((folder / kNotesFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// The head of the file of notes in `folder`: the program that wrote it and its database's name
// and sum. Read from the file's start without the rest (the head's texts are short, the vault's
// path at most PATH_MAX, so it lies in the first 64 KiB), never through a link nor from anything
// that would keep the read waiting (a pipe at the name); nothing when the file is missing, of
// another format, or cut short.
struct NotesHead {
    std::string program;
    Header header;
};

std::optional<NotesHead> notesHead(const fs::path& folder) {
    FileDescriptor fd(openNotesFile(folder));
    if (!fd) return std::nullopt;
    std::string start(64 * 1024, '\0');
    std::size_t got = 0;
    while (got < start.size()) {
        const ssize_t n = ::pread(fd.get(), start.data() + got, start.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    start.resize(got);
    try {
        Reader in(start);
        if (in.text() != kMagic || in.u32() != kFormatVersion) return std::nullopt;
        NotesHead head;
        head.program = std::string(in.text());
        in.text();  // the vault's real path
        head.header.database = std::string(in.text());
        if (!isDatabaseName(head.header.database)) return std::nullopt;
        head.header.databaseSum.size = in.u64();
        head.header.databaseSum.sum = in.u64();
        return head;
    } catch (const Malformed&) {
        return std::nullopt;
    }
}

// The name of the database the file of notes in `folder` names, whichever build wrote it; ""
// when there is no such file or it names none.
std::string namedDatabase(const fs::path& folder) {
    const std::optional<NotesHead> head = notesHead(folder);
    return head ? head->header.database : std::string();
}

// One opening from the cache. The vault is walked, the full-text database checked and the link
// index put back beside the reading of the file of notes, none of which needs the vault as it is
// now; the notes that changed, came or went since are then an ordinary update of what was kept,
// which gives what reading everything again would. Each phase is one member function, run in the
// order of IndexCache::load; a phase that finds the cache unusable answers false, and the caller
// reads the vault whole. The work started beside is joined before the opening ends, whichever
// way it ends (its futures, declared last, go first; a failure of work never joined is dropped).
class CacheLoad {
public:
    CacheLoad(const fs::path& folder, const fs::path& root, std::unique_ptr<Vault>& walked, const IndexCache::Walked* told)
        : folder_(folder), root_(root), walked_(walked), told_(told) {}

    // Starts the walk of the vault, telling `told` of it on the walking thread.
    void walkVault();
    // The file of notes whole, with the checksum it ends with.
    bool readNotesFile();
    // The header: the format, the program and the vault it was written by and for, the full-text
    // database's name and checksum, the links' table of target keys and where each record starts.
    bool readHeader();
    // The changes kept since the file of notes was written, when they are its (saveChanges):
    // the database as they left it, and the notes they name, to be read again.
    void readKeptChanges();
    // Each note's record, read on all cores, and the notes by path.
    bool readRecords();
    // Starts the check of the full-text database: held first, then checked whole before SQLite
    // reads any of it.
    void checkDatabase();
    // Starts putting the link index back as it was kept: its notes as they were, each with its
    // links as parsed and resolved then.
    void restoreLinks();
    // Waits for the walk and the database check; false when the database or the vault's root
    // does not fit what was kept.
    bool awaitVault();
    // Each note of the vault now: its entry in the cache while its file is the one read then.
    void matchNotes();
    // The notes to read again and the cached notes gone from the vault; false when so much of
    // the vault changed that one whole reading costs less.
    bool listChanges();
    // The changed notes read, and their links and tags parsed; every note's tags.
    void readChangedNotes();
    // The full-text rows, the tags, the stamps and the links brought up to date; false when the
    // link index could not be put back.
    bool updateIndexes();
    // The indexes made, with the walked vault.
    IndexCache::Indexes finish();

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    const fs::path& folder_;
    const fs::path& root_;
    std::unique_ptr<Vault>& walked_;
    const IndexCache::Walked* told_;

    // The file of notes and what it holds: the records point into its bytes.
    std::optional<std::string> bytes_;
    std::string_view body_;
    Reader in_{std::string_view()};
    Header header_;
    LinkIndex::KeptTargets targets_;
    std::vector<std::uint64_t> starts_;
    std::size_t recordsAt_ = 0;
    std::vector<CachedNote> cached_;
    std::unordered_map<std::string_view, std::size_t> byPath_;
    std::vector<SearchIndex::Row> rows_;
    // The changes kept since the file of notes was written, when there are.
    std::optional<KeptChanges> kept_;

    std::unique_ptr<SearchIndex> search_;
    IndexCache::Indexes made_;
    fs::path vaultRoot_;
    std::vector<Note> keptNotes_;
    std::vector<std::optional<LinkIndex::Parsed>> keptParsed_;
    std::vector<LinkIndex::Resolution> keptResolved_;
    bool restored_ = false;

    // The notes of the vault now, by position in its list: the cached entry each comes from (or
    // kNone), its stamp, and its place among the changed notes (or kNone).
    std::vector<std::size_t> from_;
    std::vector<FileStamp> stamps_;
    std::vector<std::size_t> changedAt_;
    std::vector<NoteText> changed_;
    std::vector<std::string> removed_;
    // Notes the kept changes gave a row that are gone, of which the file of notes knows nothing.
    std::vector<std::string> goneSinceKept_;
    std::vector<std::optional<LinkIndex::Parsed>> parsedNow_;
    std::vector<std::vector<std::string>> tags_;

    // The work beside the caller's, in the order it starts.
    std::future<void> walking_;
    std::future<void> checking_;
    std::future<void> restoring_;
};

void CacheLoad::walkVault() {
    walking_ = std::async(std::launch::async, [this] {
        walked_ = std::make_unique<Vault>(root_);
        if (told_) (*told_)(walked_.get());
    });
}

bool CacheLoad::readNotesFile() {
    try {
        const FileDescriptor fd(openNotesFile(folder_));
        if (!fd) return false;
        bytes_ = files::readOpenFile(fd.get(), folder_ / kNotesFile);
    } catch (const IOError&) {
        return false;
    }
    // The file ends with the checksum of everything before it.
    if (bytes_->size() < sizeof(std::uint64_t)) return false;
    body_ = std::string_view(*bytes_).substr(0, bytes_->size() - sizeof(std::uint64_t));
    std::uint64_t sum = 0;
    std::memcpy(&sum, bytes_->data() + body_.size(), sizeof sum);
    return checksum(body_) == sum;
}

bool CacheLoad::readHeader() {
    in_ = Reader(body_);
    if (in_.text() != kMagic || in_.u32() != kFormatVersion || in_.text() != thisProgram()) return false;
    const std::string realRoot = realPathOf(root_);
    if (in_.text() != realRoot) return false;
    header_.database = std::string(in_.text());
    header_.databaseSum.size = in_.u64();
    header_.databaseSum.sum = in_.u64();
    if (!isDatabaseName(header_.database)) return false;
    targets_.keys = std::string(in_.text());
    targets_.targets = in_.array<LinkIndex::KeptTarget>();
    targets_.named = in_.array<std::uint32_t>();
    // Where each note's record starts; the records follow.
    starts_.resize(in_.count(8 + 8 + 40 + 1));
    for (std::uint64_t& start : starts_) start = in_.u64();
    recordsAt_ = body_.size() - in_.left();
    return true;
}

void CacheLoad::readKeptChanges() {
    std::string bytes;
    try {
        bytes = files::readFile(folder_ / kChangesFile);
    } catch (const IOError&) {
        return;  // none (or unreadable: the database then fits the file of notes, or nothing)
    }
    if (bytes.size() < sizeof(std::uint64_t)) return;
    const std::string_view body = std::string_view(bytes).substr(0, bytes.size() - sizeof(std::uint64_t));
    std::uint64_t sum = 0;
    std::memcpy(&sum, bytes.data() + body.size(), sizeof sum);
    if (checksum(body) != sum) return;
    std::optional<KeptChanges> changes;
    try {
        changes = readChanges(body);
    } catch (const Malformed&) {
        return;
    }
    // Changes made to this file's database since this file was written; older ones were
    // written before it and are in it.
    if (!changes || changes->database != header_.database || changes->from != header_.databaseSum) return;
    header_.databaseSum = changes->to;
    kept_ = std::move(changes);
}

bool CacheLoad::readRecords() {
    cached_.resize(starts_.size());
    std::atomic<bool> malformed = false;
    parallelFor(cached_.size(), [&](std::size_t i) {
        const std::uint64_t end = i + 1 < starts_.size() ? starts_[i + 1] : body_.size() - recordsAt_;
        if (starts_[i] > end || end > body_.size() - recordsAt_) {
            malformed = true;
            return;
        }
        Reader record(body_.substr(recordsAt_ + starts_[i], end - starts_[i]));
        try {
            cached_[i] = readCachedNote(record);
            if (!record.atEnd()) malformed = true;
        } catch (const Malformed&) {
            malformed = true;
        }
    });
    if (malformed) return false;
    byPath_.reserve(cached_.size());
    for (std::size_t i = 0; i < cached_.size(); ++i) {
        if (!byPath_.emplace(cached_[i].path, i).second) return false;
        // The rows of the notes the kept changes name are theirs.
        if (cached_[i].row && !(kept_ && kept_->rows.contains(std::string(cached_[i].path))))
            rows_.emplace_back(std::string(cached_[i].path), *cached_[i].row);
    }
    if (kept_) {
        for (const auto& [path, row] : kept_->rows)
            if (row) rows_.emplace_back(path, *row);
    }
    return true;
}

void CacheLoad::checkDatabase() {
    checking_ = std::async(std::launch::async, [this] {
        search_ = SearchIndex::inFile(folder_ / header_.database, &rows_, [&](int fd) { return fileSum(fd) == header_.databaseSum; });
    });
}

void CacheLoad::restoreLinks() {
    made_.fromCache = true;
    vaultRoot_ = Vault::standardizedRoot(root_);
    const std::string rootPrefix = vaultRoot_.native().ends_with('/') ? vaultRoot_.native() : vaultRoot_.native() + '/';
    keptNotes_.resize(cached_.size());
    keptParsed_.resize(cached_.size());
    keptResolved_.resize(cached_.size());
    parallelFor(cached_.size(), [&](std::size_t i) {
        CachedNote& note = cached_[i];
        keptNotes_[i] = Note{fs::path(rootPrefix + std::string(note.path)), std::string(note.path)};
        if (note.readable) keptParsed_[i] = LinkIndex::Parsed{std::move(*note.wikilinks), std::move(note.markdownTargets)};
        keptResolved_[i] = std::move(note.resolution);
    });
    restoring_ = std::async(std::launch::async, [this] {
        restored_ = made_.links.restore(vaultRoot_, std::move(keptNotes_), std::move(keptParsed_), std::move(keptResolved_), &targets_);
    });
}

bool CacheLoad::awaitVault() {
    walking_.get();
    checking_.get();
    if (!search_) return false;
    // The vault stays the caller's until the indexes are made, for a whole reading otherwise.
    return walked_->root() == vaultRoot_;
}

void CacheLoad::matchNotes() {
    const Vault& vault = *walked_;
    const std::vector<Note>& notes = vault.notes();
    // A note that is a link to another file is read again, as every update does.
    from_.assign(notes.size(), kNone);
    stamps_.resize(notes.size());
    parallelFor(notes.size(), [&](std::size_t i) {
        auto hit = byPath_.find(notes[i].relativePath);
        if (hit == byPath_.end() || vault.linkedNotes().contains(notes[i].relativePath)) return;
        // A note changed since the file of notes was written is read again.
        if (kept_ && kept_->rows.contains(notes[i].relativePath)) return;
        stamps_[i] = FileStamp::of(notes[i].url);
        if (cached_[hit->second].stamp.sameFile(stamps_[i])) from_[i] = hit->second;
    });
}

bool CacheLoad::listChanges() {
    const Vault& vault = *walked_;
    const std::vector<Note>& notes = vault.notes();
    changedAt_.assign(notes.size(), kNone);
    std::vector<bool> kept(cached_.size(), false);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (from_[i] != kNone) {
            kept[from_[i]] = true;
            continue;
        }
        changedAt_[i] = changed_.size();
        changed_.push_back(NoteText{notes[i], std::nullopt});
    }
    for (std::size_t i = 0; i < cached_.size(); ++i) {
        if (!kept[i] && !vault.note(cached_[i].path)) removed_.emplace_back(cached_[i].path);
    }
    // A note that came after the file of notes was written and is gone again leaves its row.
    if (kept_) {
        for (const auto& [path, row] : kept_->rows)
            if (row && !byPath_.contains(path) && !vault.note(path)) goneSinceKept_.push_back(path);
    }
    return !IndexUpdate::readsWhole(changed_.size() + removed_.size(), notes.size());
}

void CacheLoad::readChangedNotes() {
    parallelFor(changed_.size(), [&](std::size_t i) { changed_[i].read(); });
    NoteText::throwIfFailedForNow(changed_);

    // The links and tags: the cached notes' as kept, the others' parsed now.
    IndexParts now = IndexParts::of(changed_);
    parsedNow_ = std::move(now.links);
    std::vector<std::vector<std::string>>& tagsNow = now.tags;
    tags_.resize(walked_->notes().size());
    parallelFor(tags_.size(), [&](std::size_t i) {
        if (changedAt_[i] != kNone)
            tags_[i] = std::move(tagsNow[changedAt_[i]]);
        else
            tags_[i] = std::move(cached_[from_[i]].tags);
    });
}

bool CacheLoad::updateIndexes() {
    const std::vector<Note>& notes = walked_->notes();
    // The full-text rows, the tags and the stamps, each on a thread of its own, beside the links,
    // which take the longest.
    std::future<void> fullText = std::async(std::launch::async, [&] {
        std::vector<std::string> rowsGone = removed_;
        rowsGone.insert(rowsGone.end(), goneSinceKept_.begin(), goneSinceKept_.end());
        search_->update(changed_, rowsGone);
    });
    std::future<void> tagging = std::async(std::launch::async, [&] { made_.tags.rebuild(notes, std::move(tags_)); });
    std::future<void> stamping = std::async(std::launch::async, [&] {
        made_.stamps.reserve(notes.size());
        for (std::size_t i = 0; i < notes.size(); ++i)
            made_.stamps.emplace(notes[i].relativePath, changedAt_[i] != kNone ? changed_[changedAt_[i]].stamp : stamps_[i]);
    });
    restoring_.get();
    if (restored_ && (!changed_.empty() || !removed_.empty())) made_.links.update(notes, changed_, removed_, std::move(parsedNow_));
    fullText.get();
    tagging.get();
    stamping.get();
    return restored_;
}

IndexCache::Indexes CacheLoad::finish() {
    made_.notesRead = changed_.size();
    made_.unsaved = !changed_.empty() || !removed_.empty() || kept_;
    made_.fromKeptChanges = kept_.has_value();
    // What the file of notes no longer tells of these indexes: every note read again or gone,
    // those of the kept changes included.
    for (const NoteText& note : changed_) made_.changedSinceKept.push_back(note.note.relativePath);
    made_.changedSinceKept.insert(made_.changedSinceKept.end(), removed_.begin(), removed_.end());
    made_.changedSinceKept.insert(made_.changedSinceKept.end(), goneSinceKept_.begin(), goneSinceKept_.end());
    if (kept_) {
        for (const auto& entry : kept_->rows) made_.changedSinceKept.push_back(entry.first);
    }
    std::sort(made_.changedSinceKept.begin(), made_.changedSinceKept.end());
    made_.changedSinceKept.erase(std::unique(made_.changedSinceKept.begin(), made_.changedSinceKept.end()),
                                 made_.changedSinceKept.end());
    made_.search = std::move(search_);
    made_.vault = std::move(walked_);
    return std::move(made_);
}

// The full-text database as save() keeps it: made durable in place and held open, its rows by
// note path, its file name in the cache folder, and its size and checksum.
struct KeptDatabase {
    std::unordered_map<std::string, std::int64_t> rows;
    FileDescriptor held;
    std::string name;
    FileSum sum;
};

// The database of `search` kept for the cache in `folder`; nothing when it has no file there,
// cannot be made durable or cannot be read.
std::optional<KeptDatabase> keepDatabase(SearchIndex& search, const fs::path& folder) {
    const std::optional<fs::path>& database = search.file();
    if (!database || database->parent_path() != folder) return std::nullopt;
    KeptDatabase kept;
    for (auto& [path, row] : search.rows()) kept.rows.emplace(std::move(path), row);
    if (!search.keepFile()) return std::nullopt;
    kept.held.reset(::open(database->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::optional<FileSum> sum = kept.held ? fileSum(kept.held.get()) : std::nullopt;
    if (!sum) return std::nullopt;  // the caller lets the file go again
    kept.name = database->filename().native();
    kept.sum = *sum;
    return kept;
}

// The header of the file of notes, as CacheLoad::readHeader reads it back, up to the table of
// record starts; false when the links' table of target keys does not fit the vault's notes.
bool writeHeader(Writer& out, const Vault& vault, const LinkIndex& links, const KeptDatabase& database) {
    out.text(kMagic);
    out.u32(kFormatVersion);
    out.text(thisProgram());
    out.text(realPathOf(vault.root()));
    out.text(database.name);
    out.u64(database.sum.size);
    out.u64(database.sum.sum);
    // The links' table of target keys, so that a start folds no note's name again.
    std::optional<LinkIndex::KeptTargets> targets = links.keptTargets(vault.notes());
    if (!targets) return false;
    out.text(targets->keys);
    out.array(targets->targets);
    out.array(targets->named);
    return true;
}

// One note's record, as readCachedNote reads it back: its tags only with its links, when it
// was readable.
void writeCachedNote(Writer& out, const Note& note, const FileStamp& stamp, std::optional<std::int64_t> row,
                     const LinkIndex::Resolution& resolution, const std::optional<LinkIndex::Parsed>& parsed, const TagIndex& tags) {
    out.text(note.relativePath);
    writeStamp(out, stamp);
    std::uint8_t flags = 0;
    if (stamp.known) flags |= kKnown;
    if (stamp.settled) flags |= kSettled;
    if (parsed) flags |= kReadable;
    if (row) flags |= kHasRow;
    out.u8(flags);
    if (row) out.i64(*row);
    out.u64(resolution.backlinks.size());
    for (const auto& [source, text] : resolution.backlinks) {
        out.u32(source);
        out.text(text);
    }
    out.u64(resolution.lookupKeys.size());
    for (std::uint64_t key : resolution.lookupKeys) out.u64(key);
    if (!parsed) return;
    out.text(parsed->wikilinks.raw());
    out.u64(parsed->wikilinks.ends().size());
    for (std::uint32_t end : parsed->wikilinks.ends()) out.u32(end);
    out.u64(parsed->wikilinks.parsed().size());
    for (const Wikilink& link : parsed->wikilinks.parsed()) writeWikilink(out, link);
    out.u64(parsed->markdownTargets.size());
    for (const std::string& target : parsed->markdownTargets) out.text(target);
    const std::vector<std::string> noteTags = tags.tags(note);
    out.u64(noteTags.size());
    for (const std::string& tag : noteTags) out.text(tag);
}

// The table of record starts and the records of the vault's notes, in vault order; false when
// the links' resolutions do not fit the vault's notes.
bool writeRecords(Writer& out, const Vault& vault, const LinkIndex& links, const TagIndex& tags, const FileStamps& stamps,
                  const std::unordered_map<std::string, std::int64_t>& rows) {
    // The records are made first, each note's start noted, and placed after the table of starts.
    Writer records;
    std::vector<std::uint64_t> starts;
    starts.reserve(vault.notes().size());
    // The links as resolved, so that a start resolves none of them again.
    std::optional<std::vector<LinkIndex::Resolution>> resolved = links.resolutions(vault.notes());
    if (!resolved) return false;
    for (std::size_t at = 0; at < vault.notes().size(); ++at) {
        const Note& note = vault.notes()[at];
        starts.push_back(records.bytes().size());
        auto stamp = stamps.find(note.relativePath);
        auto row = rows.find(note.relativePath);
        writeCachedNote(records, note, stamp == stamps.end() ? FileStamp{} : stamp->second,
                        row == rows.end() ? std::nullopt : std::optional<std::int64_t>(row->second), (*resolved)[at],
                        links.parsedOf(note.relativePath), tags);
    }
    out.u64(starts.size());
    for (std::uint64_t start : starts) out.u64(start);
    out.bytes() += records.bytes();
    return true;
}

// Databases of earlier runs that no index holds any more (all but `kept`), and the temporary
// files of writes that never ended, taken out of the cache folder.
void removeStaleFiles(const fs::path& folder, const std::string& kept) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (files::isTemporaryName(name)) {
            files::removeLeftoverTemporary(it->path());
            continue;
        }
        if (!isDatabaseName(name) || name == kept) continue;
        // Only a file: a link (or anything else) of that name is none of the cache's.
        struct stat entry{};
        if (::lstat(it->path().c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) continue;
        FileDescriptor other(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        // One the user made unreadable is the user's again first, so that it can go too.
        if (!other && errno == EACCES && ::chmod(it->path().c_str(), 0600) == 0)
            other.reset(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (other && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
    }
}

// The head of the file of notes in `folder` (its database's name and sum) when this build wrote
// it; nothing when it is missing, of another format or build, or cut short.
std::optional<Header> keptHeader(const fs::path& folder) {
    std::optional<NotesHead> head = notesHead(folder);
    if (!head || head->program != thisProgram()) return std::nullopt;
    return std::move(head->header);
}

}  // namespace

fs::path IndexCache::folderFor(const fs::path& root) {
    const std::array<std::uint8_t, 32> digest = sha256(realPathOf(root));
    return files::userCacheFolder() / "indexes" / hex::encode(std::span(digest).first(16));
}

IndexCache::IndexCache(fs::path folder) : folder_(std::move(folder)) {}

bool IndexCache::ownFolder(bool make) const {
    struct stat facts{};
    if (::lstat(folder_.c_str(), &facts) == 0) {
        if (S_ISDIR(facts.st_mode)) {
            // The cache holds the notes' text: its folder is the user's alone.
            const FileDescriptor folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (folder && ::fstat(folder.get(), &facts) == 0 && facts.st_uid == ::geteuid() && (facts.st_mode & 077) != 0)
                ::fchmod(folder.get(), facts.st_mode & 0700);
            return static_cast<bool>(folder);
        }
        // A link in the folder's place is replaced (it goes; what it leads to stays as it was);
        // anything else there is not the cache's, and is left alone.
        if (!make || !S_ISLNK(facts.st_mode) || ::unlink(folder_.c_str()) != 0) return false;
    } else if (!make || errno != ENOENT) {
        return false;
    }
    try {
        files::makePrivateFolder(folder_.parent_path());
    } catch (const IOError&) {
        return false;
    }
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return ::lstat(folder_.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
}

std::unique_ptr<SearchIndex> IndexCache::newSearchIndex() const {
    if (ownFolder(true)) {
        const std::string name = std::string(kDatabasePrefix) + UUID::random().string() + std::string(kDatabaseSuffix);
        if (std::unique_ptr<SearchIndex> index = SearchIndex::inFile(folder_ / name)) return index;
    }
    // No file can be made in the cache folder: the index works in its private file, and is not kept.
    return std::make_unique<SearchIndex>();
}

IndexCache::Indexes IndexCache::read(const fs::path& root, ReadingProgress* progress) const {
    return read(root, nullptr, progress);
}

IndexCache::Indexes IndexCache::read(const fs::path& root, std::unique_ptr<Vault> walked, ReadingProgress* progress) const {
    Indexes made;
    made.vault = walked ? std::move(walked) : std::make_unique<Vault>(root);
    indexWhole(made, progress);
    return made;
}

void IndexCache::indexWhole(Indexes& made, ReadingProgress* progress) const {
    made.search = newSearchIndex();
    rebuildIndexes(*made.vault, made.links, made.tags, *made.search, &made.stamps, progress);
    made.notesRead = made.vault->notes().size();
}

IndexCache::Indexes IndexCache::open(const fs::path& root) const { return open(root, Walked{}); }

IndexCache::Indexes IndexCache::open(const fs::path& root, const Walked& walked, ReadingProgress* progress) const {
    // Declared in this order so that, should anything throw, the caller hears that the vault
    // goes before it goes.
    Indexes made;
    std::unique_ptr<Vault> vault;
    bool told = false;
    const Walked tell = [&](const Vault* v) {
        if (!walked) return;
        told = v != nullptr;
        walked(v);
    };
    const ScopeExit farewell([&] {
        if (told) tell(nullptr);
    });
    try {
        if (std::optional<Indexes> loaded = load(root, vault, &tell)) {
            made = std::move(*loaded);
            told = false;
            return made;
        }
    } catch (const std::exception&) {
        // A cache that cannot be read is read whole again; a vault already told of stays.
        if (!told) vault.reset();
    }
    // The whole reading, as `read` does it, but with the vault held in `made` here, so that the
    // caller hears of its going first.
    made.vault = vault ? std::move(vault) : std::make_unique<Vault>(root);
    if (!told) tell(made.vault.get());
    indexWhole(made, progress);
    told = false;
    return made;
}

std::optional<IndexCache::Indexes> IndexCache::load(const fs::path& root, std::unique_ptr<Vault>& walked,
                                                    const Walked* told) const {
    CacheLoad loading(folder_, root, walked, told);
    // The vault is walked beside the reading of the file of notes, which does not need it; a
    // cache that cannot be used leaves the walk to the whole reading. A link in the cache
    // folder's place is never read through.
    loading.walkVault();
    if (!ownFolder(false) || !loading.readNotesFile() || !loading.readHeader()) return std::nullopt;
    loading.readKeptChanges();
    if (!loading.readRecords()) return std::nullopt;
    // The full-text database and the link index as kept need nothing of the vault as it is
    // now: both are put back beside the walk.
    loading.checkDatabase();
    loading.restoreLinks();
    if (!loading.awaitVault()) return std::nullopt;
    loading.matchNotes();
    if (!loading.listChanges()) return std::nullopt;
    loading.readChangedNotes();
    if (!loading.updateIndexes()) return std::nullopt;
    return loading.finish();
}

std::string IndexCache::sealed(std::string body) {
    const std::uint64_t total = checksum(body);
    body.append(reinterpret_cast<const char*>(&total), sizeof total);
    return body;
}

void IndexCache::handBackMemory() {
#ifdef __GLIBC__
    freed_memory::handBack();
#endif
}

bool IndexCache::save(const Vault& vault, const LinkIndex& links, const TagIndex& tags, SearchIndex& search,
                      const FileStamps& stamps) const {
    const TrimAfter trim;
    // Never through a link in the folder's place, nor into anything else that stands there.
    if (!ownFolder(false)) return false;
    const std::optional<KeptDatabase> database = keepDatabase(search, folder_);
    bool saved = false;
    if (database) {
        Writer out;
        if (writeHeader(out, vault, links, *database) && writeRecords(out, vault, links, tags, stamps, database->rows)) {
            try {
                // A new file of the user's alone, whatever stood at its name (a link is replaced,
                // never written through; a file made unreadable is readable again). Anything else
                // there (a folder) is not the cache's, and the file is not written.
                files::writePrivateFile(folder_ / kNotesFile, sealed(std::move(out.bytes())));
                saved = true;
            } catch (const IOError&) {
            }
        }
    }
    if (!saved) {
        // The file of notes in place, if any, still names the database it was written with. A
        // database it does not name would never be read again: this index's goes with it, and
        // those of earlier runs that nothing holds go now, rather than one more at every start.
        const std::string named = namedDatabase(folder_);
        if (search.file() && search.file()->parent_path() == folder_ && search.file()->filename().native() != named) search.letFileGo();
        removeStaleFiles(folder_, named);
        return false;
    }
    // The changes kept beside the previous file are in this one (and no longer fit it).
    ::unlink((folder_ / kChangesFile).c_str());
    removeStaleFiles(folder_, database->name);
    return true;
}

bool IndexCache::saveChanges(SearchIndex& search, const std::vector<std::string>& changed) const {
    // Never through a link in the folder's place, nor into anything else that stands there.
    if (!ownFolder(false)) return false;
    // The file of notes must be this database's: its head names the database and its sum then.
    std::optional<Header> head = keptHeader(folder_);
    const std::optional<fs::path>& file = search.file();
    if (!head || !file || file->filename().native() != head->database) return false;
    const std::optional<KeptDatabase> database = keepDatabase(search, folder_);
    if (!database) return false;
    KeptChanges changes{head->database, head->databaseSum, database->sum, {}};
    for (const std::string& path : changed) {
        auto row = database->rows.find(path);
        changes.rows.emplace(path, row == database->rows.end() ? std::nullopt : std::optional<std::int64_t>(row->second));
    }
    try {
        files::writePrivateFile(folder_ / kChangesFile, sealed(writeChanges(changes)));
    } catch (const IOError&) {
        return false;
    }
    return true;
}

}  // namespace welmora
