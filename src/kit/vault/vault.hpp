#pragma once
// A folder of notes, enumerated into a list sorted in natural order, with a lookup by path.
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/vault/note.hpp"

#include <filesystem>
#include <functional>
#include <optional>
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
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    const std::filesystem::path& root() const { return root_; }
    const std::vector<Note>& notes() const { return notes_; }

    // Re-enumerates the folder; never fails.
    const std::vector<Note>& reindex();

    // Exact lookup by relative path (case-sensitive, no normalization).
    const Note* note(std::string_view relativePath) const;

    // The root-relative path of a file, or nothing when it does not lie inside the root
    // (whole path components are compared).
    static std::optional<std::string> relativePath(const std::filesystem::path& file, const std::filesystem::path& root);

    // Reads one note and renders it; throws IOError when the file cannot be read as UTF-8 text.
    LoadedNote load(const Note& note, const std::function<bool(const Wikilink&)>& resolveWikilink = {}) const;

private:
    std::filesystem::path root_;
    std::vector<Note> notes_;
    std::unordered_map<std::string, std::size_t> byRelativePath_;  // position in notes_
};

}  // namespace welmora
