// The indexes kept between runs: where they are kept, opening a vault from them or reading it
// whole, and keeping them (whole, or the changes of a quick end). The file format is described
// in index_cache_format.hpp, its files in index_cache_notes.cpp and index_cache_changes.cpp, and
// the opening from the cache in index_cache_load.cpp.
#include "kit/vault/index_cache.hpp"

#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/freed_memory.hpp"
#include "kit/support/hex.hpp"
#include "kit/support/scope_exit.hpp"
#include "kit/support/sha256.hpp"
#include "kit/vault/index_cache_format.hpp"
#include "kit/vault/index_rebuild.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <unordered_map>
#include <utility>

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

// The full-text database as save() keeps it: made durable in place and held open, its rows by
// note path, its file name in the cache folder, and its size and checksum.
struct KeptDatabase {
    std::unordered_map<std::string, std::int64_t> rows;
    FileDescriptor held;
    std::string name;
    cache_format::FileSum sum;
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
    std::optional<cache_format::FileSum> sum = kept.held ? cache_format::fileSum(kept.held.get()) : std::nullopt;
    if (!sum) return std::nullopt;  // the caller lets the file go again
    kept.name = database->filename().native();
    kept.sum = *sum;
    return kept;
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
        if (!cache_format::isDatabaseName(name) || name == kept) continue;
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

// The name of the database the file of notes in `folder` names, whichever build wrote it; ""
// when there is no such file or it names none.
std::string namedDatabase(const fs::path& folder) {
    const std::optional<cache_format::Head> head = cache_format::notesHead(folder);
    return head ? head->database : std::string();
}

// The head of the file of notes in `folder` (its database's name and sum) when this build wrote
// it; nothing when it is missing, of another format or build, or cut short.
std::optional<cache_format::Head> keptHead(const fs::path& folder) {
    std::optional<cache_format::Head> head = cache_format::notesHead(folder);
    if (!head || head->program != cache_format::thisProgram()) return std::nullopt;
    return head;
}

}  // namespace

fs::path IndexCache::folderFor(const fs::path& root) {
    const std::array<std::uint8_t, 32> digest = sha256(cache_format::realPathOf(root));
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
        if (std::unique_ptr<SearchIndex> index = SearchIndex::inFile(folder_ / cache_format::newDatabaseName())) return index;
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

std::string IndexCache::sealed(std::string body) { return cache_format::sealed(std::move(body)); }

void IndexCache::handBackMemory() { freed_memory::handBack(); }

bool IndexCache::save(const Vault& vault, const LinkIndex& links, const TagIndex& tags, SearchIndex& search,
                      const FileStamps& stamps) const {
    const TrimAfter trim;
    // Never through a link in the folder's place, nor into anything else that stands there.
    if (!ownFolder(false)) return false;
    const std::optional<KeptDatabase> database = keepDatabase(search, folder_);
    bool saved = false;
    if (database) {
        cache_format::Writer out;
        if (cache_format::writeHead(out, vault, links, database->name, database->sum) &&
            cache_format::writeRecords(out, vault, links, tags, stamps, database->rows)) {
            try {
                // A new file of the user's alone, whatever stood at its name (a link is replaced,
                // never written through; a file made unreadable is readable again). Anything else
                // there (a folder) is not the cache's, and the file is not written.
                files::writePrivateFile(folder_ / cache_format::kNotesFile, cache_format::sealed(std::move(out.bytes())));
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
    ::unlink((folder_ / cache_format::kChangesFile).c_str());
    removeStaleFiles(folder_, database->name);
    return true;
}

bool IndexCache::saveChanges(SearchIndex& search, const std::vector<std::string>& changed) const {
    // Never through a link in the folder's place, nor into anything else that stands there.
    if (!ownFolder(false)) return false;
    // The file of notes must be this database's: its head names the database and its sum then.
    std::optional<cache_format::Head> head = keptHead(folder_);
    const std::optional<fs::path>& file = search.file();
    if (!head || !file || file->filename().native() != head->database) return false;
    const std::optional<KeptDatabase> database = keepDatabase(search, folder_);
    if (!database) return false;
    cache_format::KeptChanges changes{head->database, head->databaseSum, database->sum, {}};
    for (const std::string& path : changed) {
        auto row = database->rows.find(path);
        changes.rows.emplace(path, row == database->rows.end() ? std::nullopt : std::optional<std::int64_t>(row->second));
    }
    try {
        files::writePrivateFile(folder_ / cache_format::kChangesFile, cache_format::writeChanges(changes));
    } catch (const IOError&) {
        return false;
    }
    return true;
}

}  // namespace welmora
