#pragma once
// Where an activated link of the reader page leads: out to the user's default application, to
// another note of the vault, to a place on the same page, or nowhere.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace welmora {

struct ReaderLink {
    enum class Kind {
        external,  // http, https, mailto or ftp, in any letter case: opened outside
        note,      // a Markdown file of the vault: `relativePath` names it
        file,      // another file of the vault: `relativePath` names it, `path` is where it lies
        samePage,  // a fragment of the page shown: the reader jumps there
        missing,   // a file address below the vault's folder where no file is: `relativePath` names it
        refused,   // everything else: nothing happens
    };
    Kind kind = Kind::refused;
    std::string relativePath;     // vault-relative, "/"-separated; only for `note`, `file` and `missing`
    std::filesystem::path path{};  // absolute, links resolved; only for `file`

    friend bool operator==(const ReaderLink&, const ReaderLink&) = default;
};

// Classifies `uri`, the resolved address of a link activated on the page whose address is
// `pageURI`. A file address (relative links resolve to one against the page's base folder) is a
// note when, after its links are resolved, it lies inside `vaultFolder` by whole path components
// and is an existing Markdown file; its query and fragment are ignored. Any other regular file
// lying there is a `file`, for the default application, unless it could run as a program (an
// execute permission, a desktop entry): a link in a note never starts one. An address inside
// `vaultFolder` where nothing exists is `missing`.
ReaderLink classifyReaderLink(std::string_view uri, std::string_view pageURI,
                              const std::optional<std::filesystem::path>& vaultFolder);

}  // namespace welmora
