#include "kit/publish/export_images.hpp"

#include "kit/publish/site_rewrite.hpp"
#include "kit/support/base64.hpp"
#include "kit/support/error.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"
#include "kit/vault/vault.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

namespace welmora::DocumentExport {

namespace fs = std::filesystem;

namespace {

// Where the value of an <img> element's src attribute lies in the page.
struct Source {
    std::size_t begin = 0;
    std::size_t length = 0;
};

std::vector<Source> imageSources(std::string_view html) {
    std::vector<Source> found;
    for (std::size_t at = html.find("<img"); at != std::string_view::npos; at = html.find("<img", at + 4)) {
        const std::size_t end = html.find('>', at);
        if (end == std::string_view::npos) break;
        // The page's writers quote every attribute with '"' and escape it inside values, so the
        // tag ends at the first '>' and a value at the next '"'.
        const std::string_view tag = html.substr(at, end - at);
        const std::size_t src = tag.find(" src=\"");
        if (src == std::string_view::npos) continue;
        const std::size_t begin = src + 6;
        const std::size_t close = tag.find('"', begin);
        if (close == std::string_view::npos) continue;
        found.push_back({at + begin, close - begin});
    }
    return found;
}

// Whether an errno from opening a picture says it is not there or not one to read, as against a
// passing failure.
bool isAbsent(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENODEV:  // not a regular file
        case EISDIR:
        case EACCES:
        case EPERM:
        case ELOOP:
        case ENAMETOOLONG:
        case ENXIO:
            return true;
        default:
            return false;
    }
}

// The picture `reference` (a path, "/"-separated) names from the note's folder: its bytes and
// media type, or nothing.
struct Picture {
    std::string bytes;
    std::string mediaType;
};

std::optional<Picture> readPicture(const fs::path& root, const fs::path& realRoot, const std::string& noteFolder,
                                   const std::string& reference, const OpenPicture& open) {
    if (reference.empty() || reference.front() == '/') return std::nullopt;
    const std::string relative = noteFolder.empty() ? reference : noteFolder + "/" + reference;
    std::optional<fs::path> file = files::confine(root, fs::path(relative));
    if (!file) return std::nullopt;
    // Hidden files and folders are no part of the vault, as written or where links lead.
    const std::optional<std::string> real = Vault::relativePath(*file, realRoot);
    if (!Vault::isVaultPath(SiteBuilder::normalizePath(relative)) || !real || !Vault::isVaultPath(*real)) return std::nullopt;
    std::optional<std::string> type = imageMediaType(file->filename().string());
    if (!type) return std::nullopt;
    FileDescriptor fd(open ? open(*file) : files::openRegularFile(*file));
    if (!fd) {
        const int error = errno;
        if (isAbsent(error)) return std::nullopt;
        throw IOError("Could not read the picture " + reference + ": " + std::strerror(error));
    }
    return Picture{files::readOpenFile(fd.get(), *file), std::move(*type)};
}

}  // namespace

std::optional<std::string> imageMediaType(std::string_view fileName) {
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string extension = text::asciiLower(fileName.substr(dot + 1));
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"png", "image/png"},   {"apng", "image/apng"},    {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},   {"webp", "image/webp"},    {"svg", "image/svg+xml"}, {"bmp", "image/bmp"},
        {"avif", "image/avif"}, {"ico", "image/x-icon"},
    };
    for (const auto& [known, type] : kTypes) {
        if (extension == known) return std::string(type);
    }
    return std::nullopt;
}

std::string embedImages(std::string_view html, const fs::path& root, const std::string& noteFolder,
                        const OpenPicture& open) {
    const std::vector<Source> sources = imageSources(html);
    if (sources.empty()) return std::string(html);
    std::error_code ec;
    const fs::path realRoot = fs::canonical(root, ec);
    if (ec && TemporaryFailure::is(ec.value())) throw IOError("Could not read the vault's folder: " + ec.message(), true);
    if (ec) return std::string(html);  // no vault to take pictures from
    std::string out;
    out.reserve(html.size());
    std::size_t copied = 0;
    for (const Source& source : sources) {
        const std::string value = SiteBuilder::htmlUnescape(html.substr(source.begin, source.length));
        if (SiteBuilder::isRemote(value) || !url::scheme(value).empty()) continue;
        const std::string path = value.substr(0, value.find_first_of("?#"));
        std::optional<Picture> picture = readPicture(root, realRoot, noteFolder, path, open);
        if (!picture) {
            // "my%20pic.png" is the way Markdown writes "my pic.png".
            if (std::optional<std::string> decoded = url::percentDecode(path); decoded && *decoded != path)
                picture = readPicture(root, realRoot, noteFolder, *decoded, open);
        }
        if (!picture) continue;
        out.append(html, copied, source.begin - copied);
        out += "data:";
        out += picture->mediaType;
        out += ";base64,";
        out += base64Encode(picture->bytes);
        copied = source.begin + source.length;
    }
    out.append(html, copied);
    return out;
}

}  // namespace welmora::DocumentExport
