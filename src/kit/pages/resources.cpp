/*
 * Finds and reads files in one flat resource folder and answers absent on ordinary failures; only
 * failOnShortage_ turns temporary shortages into thrown errors. `path` is the gate for every read:
 * name check, confinement, then a regular-file test. The Resources functions locate the bundle
 * folder, vet names, form asset addresses and choose media types.
 */
#include "kit/pages/resources.hpp"

#include "kit/support/error.hpp"
#include "kit/support/files.hpp"
#include "kit/support/text.hpp"

#include <system_error>

namespace welmora {

namespace fs = std::filesystem;

std::optional<fs::path> ResourceBundle::path(std::string_view name) const {
    // The name check comes first, so a name with a separator or a leading dot never reaches the
    // file system.
    if (!folder_ || !Resources::isAssetName(name)) return std::nullopt;
    // A link inside the folder must not lead out of it.
    std::optional<fs::path> real;
    try {
        // The resolved path only serves the regular-file test; the path returned is the folder
        // joined with the name as given.
        real = files::confine(*folder_, fs::path(std::string(name)));
    } catch (const IOError& error) {
        // Out of descriptors or memory: the asset cannot be had now, as when it cannot be read.
        if (failOnShortage_ && error.isTemporary()) throw;
        return std::nullopt;
    }
    std::error_code ec;
    const bool file = real && fs::is_regular_file(*real, ec);
    // Only temporary error codes throw; any other lookup error leaves `file` false and answers
    // absent.
    if (failOnShortage_ && ec && TemporaryFailure::is(ec.value())) {
        throw TemporaryFailure("cannot look up " + real->string() + " now: " + ec.message() + "; try again shortly");
    }
    if (!file) return std::nullopt;
    return *folder_ / fs::path(std::string(name));
}

std::optional<std::string> ResourceBundle::asset(std::string_view name) const {
    auto p = path(name);
    if (!p) return std::nullopt;
    try {
        return files::readFile(*p);
    } catch (const IOError& error) {
        if (failOnShortage_ && error.isTemporary()) throw;
        return std::nullopt;
    }
}

std::optional<std::string> ResourceBundle::text(std::string_view name) const {
    auto p = path(name);
    if (!p) return std::nullopt;
    // Either reader is used only after `path` has found a regular file.
    return failOnShortage_ ? files::readTextFileIfReadable(*p) : files::tryReadTextFile(*p);
}

std::string ResourceBundle::readerCSS() const { return text("reader.css").value_or(""); }

std::string ResourceBundle::scriptTag(std::string_view name) const {
    auto text = this->text(name);
    if (!text) return "";
    return "<script>\n" + *text + "</script>";
}

namespace Resources {

std::optional<fs::path> bundleFolder() {
    std::error_code ec;
    // Only the Linux /proc link is tried; when it fails, the build-tree folder is checked next.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path beside = exe.parent_path() / WELMORA_BUNDLE_NAME;
        if (fs::is_directory(beside, ec)) return beside;
    }
    fs::path built = WELMORA_BUNDLE_DIR;
    if (fs::is_directory(built, ec)) return built;
    return std::nullopt;
}

bool isAssetName(std::string_view name) {
    // A leading dot rules out ".", ".." and hidden files; e.g. "a/b.js" and a name holding byte
    // 0x1F are rejected too.
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

std::string assetURL(std::string_view name) {
    std::string url(assetURLPrefix);
    url += name;
    return url;
}

std::string mimeType(std::string_view name) {
    std::string_view last = name;
    // The extension comes from the last path segment only: "App.JS" gives "js", while
    // "dir.v2/file" has none and gets application/octet-stream.
    if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
    auto dot = last.rfind('.');
    std::string ext = dot == std::string_view::npos ? std::string() : text::asciiLower(last.substr(dot + 1));
    if (ext == "js") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "svg") return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace Resources

}  // namespace welmora
