#pragma once
// A folder of notes, enumerated into a list sorted in natural order, with a lookup by path.
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/vault/note.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace welmora {

// One note read from disk and rendered (Vault::load).
struct LoadedNote {
    Note note;
    std::string rawContent;  // the file text exactly as read
    RenderedNote rendered;
};

class Vault {
public:
    explicit Vault(const std::filesystem::path& root);
    // The folder `root` as a vault made of it holds it (root()): absolute, "." and ".." resolved,
    // no trailing separator.
    static std::filesystem::path standardizedRoot(const std::filesystem::path& root);
    struct Change;
    // A copy of `other` with `change` made (see changesFor); `other` stays as it is, so readers
    // of it on other threads are never disturbed.
    Vault(const Vault& other, const Change& change);
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::vector<Note>& notes() const { return notes_; }

    // Re-enumerates the folder. Folders that cannot be listed (gone, unreadable) are passed
    // over; only a shortage of descriptors or memory, which leaves the listing unknown, fails
    // (TemporaryFailure), and so does making a vault, so that no caller takes such a moment for
    // an empty vault or notes gone.
    const std::vector<Note>& reindex();

    // What an update of the note list does: the notes that appear and the paths that go.
    struct Change {
        std::vector<Note> added;
        std::vector<std::string> removed;
        bool listChanged() const { return !added.empty() || !removed.empty(); }
    };
    // The change the given paths make, each looked at on disk now; touches no member. A path
    // that names a folder (in the list, or on disk now) stands for every note below it.
    Change changesFor(const std::vector<std::string>& relativePaths) const;
    // Makes a change found by changesFor.
    void apply(const Change& change);
    // The list as it would stand after the change, in order; touches no member.
    std::vector<Note> notesAfter(const Change& change) const;
    // The notes that are symbolic links to another file (a change to that file changes them).
    const std::set<std::string, std::less<>>& linkedNotes() const { return linkedNotes_; }
    // The note a root-relative path names on disk now, by the rules of reindex() (no hidden or
    // non-UTF-8 component, no folder entered through a link, a linked file only when it stays
    // inside the vault); nothing when there is none. Touches no member. Like the changes and
    // the update below, it throws TemporaryFailure rather than answer for a path it could not
    // look at for want of descriptors or memory.
    std::optional<Note> probe(std::string_view relativePath) const;
    // Brings the list up to date for the given paths only, each looked at on disk as reindex()
    // would; the list then equals the one reindex() would make. Fails only as probe() does,
    // and then changes nothing.
    Change update(const std::vector<std::string>& relativePaths);

    // Exact lookup by relative path (case-sensitive, no normalization).
    const Note* note(std::string_view relativePath) const;

    // Where the note of this path stands, or would stand, in a list in vault order (as notes()
    // is): the position of the first note that does not come before it. Found by binary search.
    static std::size_t placeIn(const std::vector<Note>& notes, std::string_view relativePath);

    // Whether the vault's walk takes an entry of this name: not empty, ".", ".." or hidden (a
    // leading "."), and UTF-8. The vault holds nothing it reaches only through another name, so
    // whatever lists, indexes, publishes, exports or inlines the vault's files asks this.
    static bool isEntryName(std::string_view name);
    // Whether every component of a root-relative, "/"-separated path is one the walk takes
    // (isEntryName); "" (the root itself) is.
    static bool isVaultPath(std::string_view relativePath);

    // The root-relative path of a file, or nothing when it does not lie inside the root
    // (whole path components are compared).
    static std::optional<std::string> relativePath(const std::filesystem::path& file, const std::filesystem::path& root);

    // Reads one note and renders it; throws IOError when the file cannot be read as UTF-8 text.
    LoadedNote load(const Note& note, const std::function<bool(const Wikilink&)>& resolveWikilink = {}) const;

private:
    // The order of the list: natural order of the paths, ties by their bytes.
    static bool comesBefore(const std::string& keyA, std::string_view a, const std::string& keyB, std::string_view b);

    std::filesystem::path root_;
    std::vector<Note> notes_;
    // Each note's path leads to its id, which it keeps while it stays in the list, and each id
    // to the note's position in notes_: a note that comes or goes moves the positions after it in
    // one pass over a flat array, and renumbers nothing in the table of paths.
    static constexpr std::uint32_t kFreeId = static_cast<std::uint32_t>(-1);
    std::unordered_map<std::string, std::uint32_t> byRelativePath_;  // id
    std::vector<std::uint32_t> positions_;                           // by id; kFreeId when unused
    std::vector<std::uint32_t> freeIds_;
    std::set<std::string, std::less<>> linkedNotes_;
    // The number of notes below each folder that holds any, at any depth.
    std::unordered_map<std::string, std::size_t> folders_;

    // Adds to `change` what happened below a folder: the notes of the list below it that are
    // gone, and those on disk below it that the list lacks (paths in `seen` are passed over, and
    // each path looked at joins it).
    void folderChanges(const std::string& folder, std::set<std::string, std::less<>>& seen, Change& change) const;
};

}  // namespace welmora
