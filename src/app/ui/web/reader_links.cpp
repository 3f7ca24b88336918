#include "app/ui/web/reader_links.hpp"

#include "app/ui/web/hosted_web_view.hpp"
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

std::optional<std::string> noteInVault(const fs::path& file, const fs::path& vault) {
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
    std::string relativePath = real->lexically_relative(realVault).generic_string();
    if (!Note::isMarkdownPath(relativePath)) return std::nullopt;
    return relativePath;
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
    std::optional<std::string> note = noteInVault(*file, *vaultFolder);
    if (!note) return {};
    return {ReaderLink::Kind::note, *note};
}

}  // namespace welmora
