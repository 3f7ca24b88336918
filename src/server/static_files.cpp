#include "server/static_files.hpp"

#include "kit/support/files.hpp"
#include "kit/support/text.hpp"
#include "server/router.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

namespace fs = std::filesystem;

namespace welmora::StaticFiles {

namespace {

HTTPResponse notFound() {
    HTTPResponse response;
    response.status = 404;
    response.contentType = "text/plain; charset=utf-8";
    response.body = "Not Found";
    return response;
}

// The folder, opened once; closed when the last copy of the handler goes.
struct Folder {
    int fd = -1;
    explicit Folder(const fs::path& path) : fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~Folder() {
        if (fd >= 0) ::close(fd);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

// The file's bytes when `relative` names a regular file below the folder.
std::optional<std::string> readBelow(int folder, const std::string& relative) {
    const int fd = files::openBeneath(folder, relative);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::optional<std::string> bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        try {
            bytes = files::readOpenFile(fd, relative);
        } catch (const IOError&) {
            bytes.reset();
        }
    }
    ::close(fd);
    return bytes;
}

bool isFolderBelow(int folder, const std::string& relative) {
    if (relative.empty()) return true;
    const int fd = files::openBeneath(folder, relative);
    if (fd < 0) return false;
    struct stat st{};
    const bool isFolder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    return isFolder;
}

}  // namespace

std::string contentType(std::string_view fileName) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json; charset=utf-8"}, {"xml", "application/xml; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"}, {"md", "text/markdown; charset=utf-8"}, {"svg", "image/svg+xml"},
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"},
        {"avif", "image/avif"}, {"ico", "image/x-icon"}, {"bmp", "image/bmp"}, {"pdf", "application/pdf"},
        {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
    };
    const std::size_t slash = fileName.rfind('/');
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
    auto found = types.find(text::asciiLower(fileName.substr(dot + 1)));
    return found == types.end() ? "application/octet-stream" : found->second;
}

HTTPHandler handler(const fs::path& folder) {
    auto root = std::make_shared<Folder>(folder);
    return [root](const HTTPRequest& request) {
        if (request.method != "GET" || root->fd < 0) return notFound();
        std::string_view path = request.target;
        path = path.substr(0, path.find('?'));
        path = path.substr(0, path.find('#'));
        // Each component decoded on its own; one that does not decode names no file.
        std::string relative;
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string_view::npos) slash = path.size();
            std::string_view part = path.substr(start, slash - start);
            start = slash + 1;
            if (part.empty()) continue;
            std::optional<std::string> decoded = percentDecoded(part);
            if (!decoded || decoded->find('/') != std::string::npos) return notFound();
            if (!relative.empty()) relative += '/';
            relative += *decoded;
        }
        if (isFolderBelow(root->fd, relative)) relative = relative.empty() ? "index.html" : relative + "/index.html";
        std::optional<std::string> bytes = readBelow(root->fd, relative);
        if (!bytes) return notFound();
        HTTPResponse response;
        response.contentType = contentType(relative);
        response.body = std::move(*bytes);
        return response;
    };
}

}  // namespace welmora::StaticFiles
