#include "kit/vault/index_cache.hpp"

#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/hex.hpp"
#include "kit/support/parallel.hpp"
#include "kit/support/random.hpp"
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

#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>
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

// Work run on a thread of its own beside the caller's; join() waits for it and passes on what
// it threw. Joined (its failure dropped) when it goes unjoined, as when the caller throws first.
class Beside {
public:
    explicit Beside(std::function<void()> work)
        : thread_([this, work = std::move(work)] {
              try {
                  work();
              } catch (...) {
                  failure_ = std::current_exception();
              }
          }) {}
    void join() {
        thread_.join();
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    std::exception_ptr failure_;
    std::jthread thread_;
};

bool isDatabaseName(std::string_view name) {
    return name.size() > kDatabasePrefix.size() + kDatabaseSuffix.size() && name.starts_with(kDatabasePrefix) &&
           name.ends_with(kDatabaseSuffix) && name.find('/') == std::string_view::npos;
}

}  // namespace

fs::path IndexCache::folderFor(const fs::path& root) {
    const std::array<std::uint8_t, 32> digest = sha256(realPathOf(root));
    return files::userCacheFolder() / "indexes" / hex::encode(std::span(digest).first(16));
}

IndexCache::IndexCache(fs::path folder) : folder_(std::move(folder)) {}

std::unique_ptr<SearchIndex> IndexCache::newSearchIndex() const {
    // The cache holds the notes' text: its folder is the user's alone.
    try {
        files::makePrivateFolder(folder_);
    } catch (const IOError&) {
        // No file can be made there: the index works in its private file, as below.
    }
    const std::string name = std::string(kDatabasePrefix) + UUID::random().string() + std::string(kDatabaseSuffix);
    if (std::unique_ptr<SearchIndex> index = SearchIndex::inFile(folder_ / name)) return index;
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
    struct Farewell {
        const Walked& tell;
        const bool& told;
        ~Farewell() {
            if (told) tell(nullptr);
        }
    } farewell{tell, told};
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
    // The vault is walked beside the reading of the file of notes, which does not need it; a
    // cache that cannot be used leaves the walk to the whole reading.
    Beside walking([&] {
        walked = std::make_unique<Vault>(root);
        if (told) (*told)(walked.get());
    });
    std::optional<std::string> bytes;
    try {
        bytes = files::readFile(folder_ / kNotesFile);
    } catch (const IOError&) {
        return std::nullopt;
    }
    // The file ends with the checksum of everything before it.
    if (bytes->size() < sizeof(std::uint64_t)) return std::nullopt;
    const std::string_view body = std::string_view(*bytes).substr(0, bytes->size() - sizeof(std::uint64_t));
    std::uint64_t sum = 0;
    std::memcpy(&sum, bytes->data() + body.size(), sizeof sum);
    if (checksum(body) != sum) return std::nullopt;

    Reader in(body);
    if (in.text() != kMagic || in.u32() != kFormatVersion || in.text() != thisProgram()) return std::nullopt;
    const std::string realRoot = realPathOf(root);
    if (in.text() != realRoot) return std::nullopt;
    Header header;
    header.database = std::string(in.text());
    header.databaseSum.size = in.u64();
    header.databaseSum.sum = in.u64();
    if (!isDatabaseName(header.database)) return std::nullopt;
    LinkIndex::KeptTargets targets;
    targets.keys = std::string(in.text());
    targets.targets = in.array<LinkIndex::KeptTarget>();
    targets.named = in.array<std::uint32_t>();
    // Where each note's record starts, then the records, read on all cores.
    std::vector<std::uint64_t> starts(in.count(8 + 8 + 40 + 1));
    for (std::uint64_t& start : starts) start = in.u64();
    const std::size_t recordsAt = body.size() - in.left();
    std::vector<CachedNote> cached(starts.size());
    std::atomic<bool> malformed = false;
    parallelFor(cached.size(), [&](std::size_t i) {
        const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1] : body.size() - recordsAt;
        if (starts[i] > end || end > body.size() - recordsAt) {
            malformed = true;
            return;
        }
        Reader record(body.substr(recordsAt + starts[i], end - starts[i]));
        try {
            cached[i] = readCachedNote(record);
            if (!record.atEnd()) malformed = true;
        } catch (const Malformed&) {
            malformed = true;
        }
    });
    if (malformed) return std::nullopt;

    std::vector<SearchIndex::Row> rows;
    std::unordered_map<std::string_view, std::size_t> byPath;
    byPath.reserve(cached.size());
    for (std::size_t i = 0; i < cached.size(); ++i) {
        if (!byPath.emplace(cached[i].path, i).second) return std::nullopt;
        if (cached[i].row) rows.emplace_back(std::string(cached[i].path), *cached[i].row);
    }

    // The full-text database: held first, then checked whole before SQLite reads any of it.
    // It is checked beside the walk of the vault.
    std::unique_ptr<SearchIndex> search;
    Beside taking([&] {
        search = SearchIndex::inFile(folder_ / header.database, &rows, [&](int fd) { return fileSum(fd) == header.databaseSum; });
    });

    // The link index as it was kept, its notes as they were when kept, each with its links as
    // parsed and resolved then: it needs nothing of the vault as it is now, so it is put back
    // beside the walk. The notes that changed, came or went since are then an ordinary update
    // of it, which gives what resolving everything again would.
    Indexes made;
    made.fromCache = true;
    const fs::path vaultRoot = Vault::standardizedRoot(root);
    const std::string rootPrefix = vaultRoot.native().ends_with('/') ? vaultRoot.native() : vaultRoot.native() + '/';
    std::vector<Note> keptNotes(cached.size());
    std::vector<std::optional<LinkIndex::Parsed>> keptParsed(cached.size());
    std::vector<LinkIndex::Resolution> keptResolved(cached.size());
    parallelFor(cached.size(), [&](std::size_t i) {
        CachedNote& note = cached[i];
        keptNotes[i] = Note{fs::path(rootPrefix + std::string(note.path)), std::string(note.path)};
        if (note.readable) keptParsed[i] = LinkIndex::Parsed{std::move(*note.wikilinks), std::move(note.markdownTargets)};
        keptResolved[i] = std::move(note.resolution);
    });
    bool restored = false;
    Beside restoring([&] {
        restored = made.links.restore(vaultRoot, std::move(keptNotes), std::move(keptParsed), std::move(keptResolved), &targets);
    });

    walking.join();
    taking.join();
    if (!search) return std::nullopt;
    // The vault stays the caller's until the indexes are made, for a whole reading otherwise.
    const Vault& vault = *walked;
    if (vault.root() != vaultRoot) return std::nullopt;
    const std::vector<Note>& notes = vault.notes();
    // Each note of the vault now: its entry in the cache while its file is the one read then.
    // A note that is a link to another file is read again, as every update does.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> from(notes.size(), kNone);
    std::vector<FileStamp> stamps(notes.size());
    parallelFor(notes.size(), [&](std::size_t i) {
        auto hit = byPath.find(notes[i].relativePath);
        if (hit == byPath.end() || vault.linkedNotes().contains(notes[i].relativePath)) return;
        stamps[i] = FileStamp::of(notes[i].url);
        if (cached[hit->second].stamp.sameFile(stamps[i])) from[i] = hit->second;
    });

    // The notes read again, and the cached notes gone from the vault.
    std::vector<NoteText> changed;
    std::vector<std::size_t> changedAt(notes.size(), kNone);
    std::vector<bool> kept(cached.size(), false);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (from[i] != kNone) {
            kept[from[i]] = true;
            continue;
        }
        changedAt[i] = changed.size();
        changed.push_back(NoteText{notes[i], std::nullopt});
    }
    std::vector<std::string> removed;
    for (std::size_t i = 0; i < cached.size(); ++i) {
        if (!kept[i] && !vault.note(cached[i].path)) removed.emplace_back(cached[i].path);
    }
    // Much of the vault changed: one whole reading costs less.
    if (IndexUpdate::readsWhole(changed.size() + removed.size(), notes.size())) return std::nullopt;
    parallelFor(changed.size(), [&](std::size_t i) { changed[i].read(); });
    NoteText::throwIfFailedForNow(changed);

    // The links and tags: the cached notes' as kept, the others' parsed now.
    IndexParts now = IndexParts::of(changed);
    std::vector<std::optional<LinkIndex::Parsed>>& parsedNow = now.links;
    std::vector<std::vector<std::string>>& tagsNow = now.tags;
    std::vector<std::vector<std::string>> tags(notes.size());
    parallelFor(notes.size(), [&](std::size_t i) {
        if (changedAt[i] != kNone)
            tags[i] = std::move(tagsNow[changedAt[i]]);
        else
            tags[i] = std::move(cached[from[i]].tags);
    });
    // The full-text rows, the tags and the stamps, each on a thread of its own, beside the links,
    // which take the longest.
    {
        Beside fullText([&] { search->update(changed, removed); });
        Beside tagging([&] { made.tags.rebuild(notes, std::move(tags)); });
        Beside stamping([&] {
            made.stamps.reserve(notes.size());
            for (std::size_t i = 0; i < notes.size(); ++i)
                made.stamps.emplace(notes[i].relativePath, changedAt[i] != kNone ? changed[changedAt[i]].stamp : stamps[i]);
        });
        restoring.join();
        if (restored && (!changed.empty() || !removed.empty())) made.links.update(notes, changed, removed, std::move(parsedNow));
        fullText.join();
        tagging.join();
        stamping.join();
        if (!restored) return std::nullopt;
    }
    made.notesRead = changed.size();
    made.unsaved = !changed.empty() || !removed.empty();
    made.search = std::move(search);
    made.vault = std::move(walked);
    return made;
}

std::string IndexCache::sealed(std::string body) {
    const std::uint64_t total = checksum(body);
    body.append(reinterpret_cast<const char*>(&total), sizeof total);
    return body;
}

void IndexCache::handBackMemory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

bool IndexCache::save(const Vault& vault, const LinkIndex& links, const TagIndex& tags, SearchIndex& search,
                      const FileStamps& stamps) const {
    const TrimAfter trim;
    const std::optional<fs::path>& database = search.file();
    if (!database || database->parent_path() != folder_) return false;
    std::unordered_map<std::string, std::int64_t> rows;
    for (auto& [path, row] : search.rows()) rows.emplace(std::move(path), row);
    if (!search.keepFile()) return false;
    FileDescriptor held(::open(database->c_str(), O_RDONLY | O_CLOEXEC));
    if (!held) return false;
    std::optional<FileSum> sum = fileSum(held.get());
    if (!sum) return false;

    Writer out;
    out.text(kMagic);
    out.u32(kFormatVersion);
    out.text(thisProgram());
    out.text(realPathOf(vault.root()));
    out.text(database->filename().native());
    out.u64(sum->size);
    out.u64(sum->sum);
    // The links' table of target keys, so that a start folds no note's name again.
    std::optional<LinkIndex::KeptTargets> targets = links.keptTargets(vault.notes());
    if (!targets) return false;
    out.text(targets->keys);
    out.array(targets->targets);
    out.array(targets->named);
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
        records.text(note.relativePath);
        auto stamp = stamps.find(note.relativePath);
        const FileStamp known = stamp == stamps.end() ? FileStamp{} : stamp->second;
        writeStamp(records, known);
        std::optional<LinkIndex::Parsed> parsed = links.parsedOf(note.relativePath);
        auto row = rows.find(note.relativePath);
        std::uint8_t flags = 0;
        if (known.known) flags |= kKnown;
        if (known.settled) flags |= kSettled;
        if (parsed) flags |= kReadable;
        if (row != rows.end()) flags |= kHasRow;
        records.u8(flags);
        if (row != rows.end()) records.i64(row->second);
        const LinkIndex::Resolution& resolution = (*resolved)[at];
        records.u64(resolution.backlinks.size());
        for (const auto& [source, text] : resolution.backlinks) {
            records.u32(source);
            records.text(text);
        }
        records.u64(resolution.lookupKeys.size());
        for (std::uint64_t key : resolution.lookupKeys) records.u64(key);
        if (!parsed) continue;
        records.text(parsed->wikilinks.raw());
        records.u64(parsed->wikilinks.ends().size());
        for (std::uint32_t end : parsed->wikilinks.ends()) records.u32(end);
        records.u64(parsed->wikilinks.parsed().size());
        for (const Wikilink& link : parsed->wikilinks.parsed()) writeWikilink(records, link);
        records.u64(parsed->markdownTargets.size());
        for (const std::string& target : parsed->markdownTargets) records.text(target);
        const std::vector<std::string> noteTags = tags.tags(note);
        records.u64(noteTags.size());
        for (const std::string& tag : noteTags) records.text(tag);
    }
    out.u64(starts.size());
    for (std::uint64_t start : starts) out.u64(start);
    out.bytes() += records.bytes();
    std::string& bytes = out.bytes();
    const std::uint64_t total = checksum(bytes);
    bytes.append(reinterpret_cast<const char*>(&total), sizeof total);
    try {
        // A new file of the user's alone, whatever stood at its name (a link is replaced, never
        // written through; a file made unreadable is readable again).
        files::writePrivateFile(folder_ / kNotesFile, bytes);
    } catch (const IOError&) {
        return false;
    }

    // Databases of earlier runs that no index holds any more (the one just kept stays), and the
    // temporary files of writes that never ended.
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (files::isTemporaryName(name)) {
            files::removeLeftoverTemporary(it->path());
            continue;
        }
        if (!isDatabaseName(name) || name == database->filename().native()) continue;
        FileDescriptor other(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        // One the user made unreadable is the user's again first, so that it can go too.
        if (!other && errno == EACCES && ::chmod(it->path().c_str(), 0600) == 0)
            other.reset(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (other && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
    }
    return true;
}

}  // namespace welmora
