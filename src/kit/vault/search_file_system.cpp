#include "kit/vault/search_file_system.hpp"

#include "kit/support/random.hpp"

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace welmora {

namespace {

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

}  // namespace

std::string fileSystemIn(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return {};
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error || !std::filesystem::is_directory(*folder, error)) return {};
    return fileSystemFor(std::filesystem::absolute(*folder, error).lexically_normal());
}

}  // namespace welmora
