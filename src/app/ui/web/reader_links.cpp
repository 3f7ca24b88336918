#include "app/ui/web/reader_links.hpp"

#include "app/ui/web/hosted_web_view.hpp"
#include "kit/support/error.hpp"
#include "kit/support/files.hpp"
#include "kit/vault/note.hpp"

#include <glib.h>

#include <array>
#include <system_error>

namespace welmora {

namespace fs = std::filesystem;

namespace {

std::string_view withoutFragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

std::optional<fs::path> fileOf(std::string_view uri) {
    std::string plain(uri.substr(0, uri.find_first_of("?#")));
    char* name = g_filename_from_uri(plain.c_str(), nullptr, nullptr);
    if (!name) return std::nullopt;
    fs::path path(name);
    g_free(name);
    return path;
}

// A file of the vault, links resolved: its real path and its vault-relative path.
struct VaultFile {
    fs::path real;
    std::string relativePath;
};

std::optional<VaultFile> fileInVault(const fs::path& file, const fs::path& vault) {
    std::error_code ec;
    fs::path realVault = fs::canonical(vault, ec);
    if (ec) return std::nullopt;
    // Where the link points, below the vault, then walked by confine one component at a time
    // with every link resolved: a link that leads out gives nothing.
    fs::path relative = file.lexically_normal().lexically_relative(vault.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") {
        relative = fs::weakly_canonical(file, ec).lexically_relative(realVault);
        if (ec || relative.empty() || *relative.begin() == "..") return std::nullopt;
    }
    std::optional<fs::path> real = files::confine(realVault, relative);
    if (!real || !fs::is_regular_file(*real, ec)) return std::nullopt;
    return VaultFile{*real, real->lexically_relative(realVault).generic_string()};
}

// Whether the file could start as a program when handed to the desktop.
bool couldRun(const fs::path& file) {
    std::error_code ec;
    const fs::perms permissions = fs::status(file, ec).permissions();
    if (ec) return true;
    const fs::perms execute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    std::string extension = file.extension().string();
    for (char& c : extension) c = static_cast<char>(g_ascii_tolower(c));
    return (permissions & execute) != fs::perms::none || extension == ".desktop";
}

}  // namespace

ReaderLink classifyReaderLink(std::string_view uri, std::string_view pageURI,
                              const std::optional<fs::path>& vaultFolder) {
    std::string address(uri);
    const char* scheme = g_uri_peek_scheme(address.c_str());  // lowercased
    if (!scheme) return {};
    static constexpr std::array<std::string_view, 4> outside = {"http", "https", "mailto", "ftp"};
    for (std::string_view s : outside)
        if (s == scheme) return {ReaderLink::Kind::external, {}};
    if (uri.find('#') != std::string_view::npos && sameAddress(withoutFragment(uri), withoutFragment(pageURI)))
        return {ReaderLink::Kind::samePage, {}};
    if (std::string_view(scheme) != "file" || !vaultFolder) return {};
    std::optional<fs::path> file = fileOf(uri);
    if (!file) return {};
    std::optional<VaultFile> found;
    try {
        found = fileInVault(*file, *vaultFolder);
    } catch (const IOError&) {
        // The link could not be followed for want of descriptors or memory: it is left alone,
        // not shown as broken.
        return {};
    }
    if (!found) {
        // Nothing there at all, below the vault by its path's own components: a broken link.
        std::error_code ec;
        const fs::path relative = file->lexically_normal().lexically_relative(vaultFolder->lexically_normal());
        if (!relative.empty() && *relative.begin() != ".." && *relative.begin() != "." &&
            !fs::exists(fs::symlink_status(*file, ec)))
            return {ReaderLink::Kind::missing, relative.generic_string()};
        return {};
    }
    if (Note::isMarkdownPath(found->relativePath)) return {ReaderLink::Kind::note, found->relativePath};
    if (couldRun(found->real)) return {};
    return {ReaderLink::Kind::file, found->relativePath, found->real};
}

}  // namespace welmora
