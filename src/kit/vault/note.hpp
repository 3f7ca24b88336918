#pragma once
// One Markdown file of a vault, named by its path relative to the vault root.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace welmora {

struct Note {
    std::filesystem::path url;  // the file's location as enumerated
    std::string relativePath;   // "/"-separated, root-relative, extension included

    const std::string& id() const { return relativePath; }
    std::string name() const;    // last component without its extension: "a/b.c.md" -> "b.c"
    std::string folder() const;  // path without the last component: "" at the root

    // "md", "markdown", "mdown", "mkd"; a path is a note's when its lowercased extension is one.
    static const std::set<std::string, std::less<>>& markdownExtensions();
    static bool isMarkdownPath(std::string_view path);

    // Whether a relative path names the vault's root index note: "index.md" at the vault root,
    // in any letter case ("Index.MD" is one, "notes/index.md" and "index.markdown" are not). It
    // is the site's home page and holds the lint vocabulary.
    static bool isRootIndex(std::string_view relativePath);
    bool isRootIndex() const { return isRootIndex(relativePath); }

    friend bool operator==(const Note&, const Note&) = default;
};

}  // namespace welmora

template <>
struct std::hash<welmora::Note> {
    std::size_t operator()(const welmora::Note& n) const noexcept;
};
