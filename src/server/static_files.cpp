#include "server/static_files.hpp"

#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/text.hpp"
#include "server/router.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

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

// The file's bytes when `relative` names a regular file below the folder.
std::optional<std::string> readBelow(int folder, const std::string& relative) {
    const FileDescriptor fd(files::openBeneath(folder, relative));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    try {
        return files::readOpenFile(fd.get(), relative);
    } catch (const IOError&) {
        return std::nullopt;
    }
}

bool isFolderBelow(int folder, const std::string& relative) {
    if (relative.empty()) return true;
    const FileDescriptor fd(files::openBeneath(folder, relative));
    if (!fd) return false;
    struct stat st{};
    return ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The one byte range a Range header asks of a body of `size` bytes: [first, last]. Nothing when
// the header is to be ignored, as HTTP lets a server do with what it does not take: another
// unit, several ranges, or a form that is not a range at all. Throws std::out_of_range for a
// range that is well formed but lies wholly past the end (unsatisfiable).
std::optional<std::pair<std::size_t, std::size_t>> byteRange(std::string_view header, std::size_t size) {
    auto number = [](std::string_view digits) -> std::optional<std::size_t> {
        if (digits.empty() || digits.size() > 15) return std::nullopt;
        std::size_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::size_t>(c - '0');
        }
        return value;
    };
    if (!header.starts_with("bytes=")) return std::nullopt;
    std::string_view asked = header.substr(6);
    while (!asked.empty() && (asked.front() == ' ' || asked.front() == '\t')) asked.remove_prefix(1);
    while (!asked.empty() && (asked.back() == ' ' || asked.back() == '\t')) asked.remove_suffix(1);
    const std::size_t dash = asked.find('-');
    if (dash == std::string_view::npos || asked.find(',') != std::string_view::npos) return std::nullopt;
    const std::string_view from = asked.substr(0, dash);
    const std::string_view to = asked.substr(dash + 1);
    if (from.empty()) {
        // The last N bytes.
        std::optional<std::size_t> suffix = number(to);
        if (!suffix) return std::nullopt;
        if (*suffix == 0 || size == 0) throw std::out_of_range("empty suffix");
        return std::pair{size - std::min(*suffix, size), size - 1};
    }
    std::optional<std::size_t> first = number(from);
    std::optional<std::size_t> last = to.empty() ? std::optional<std::size_t>(std::numeric_limits<std::size_t>::max()) : number(to);
    if (!first || !last || *last < *first) return std::nullopt;
    if (*first >= size) throw std::out_of_range("past the end");
    return std::pair{*first, std::min(*last, size - 1)};
}

// A file's answer under the request's Range header: 206 with the range and Content-Range for a
// satisfiable one, 416 with "Content-Range: bytes */SIZE" for one past the end, the whole file
// otherwise (no Range, one that is ignored, or an If-Range this server cannot check).
HTTPResponse fileAnswer(const HTTPRequest& request, std::string type, std::string bytes) {
    HTTPResponse response;
    response.headers.push_back({"Accept-Ranges", "bytes"});
    std::optional<std::string> range = request.header("Range");
    if (range && !request.header("If-Range")) {
        const std::size_t size = bytes.size();
        try {
            if (auto wanted = byteRange(*range, size)) {
                response.status = 206;
                response.headers.push_back({"Content-Range", "bytes " + std::to_string(wanted->first) + "-" +
                                                                 std::to_string(wanted->second) + "/" + std::to_string(size)});
                response.contentType = std::move(type);
                response.body = bytes.substr(wanted->first, wanted->second - wanted->first + 1);
                return response;
            }
        } catch (const std::out_of_range&) {
            response.status = 416;
            response.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
            return response;
        }
    }
    response.contentType = std::move(type);
    response.body = std::move(bytes);
    return response;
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
    // The folder, opened once; closed when the last copy of the handler goes.
    auto root = std::make_shared<const FileDescriptor>(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return [root](const HTTPRequest& request) {
        // HEAD is answered as GET is; the transport leaves the body out.
        if ((request.method != "GET" && request.method != "HEAD") || !*root) return notFound();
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
        if (isFolderBelow(root->get(), relative)) relative = relative.empty() ? "index.html" : relative + "/index.html";
        std::optional<std::string> bytes = readBelow(root->get(), relative);
        if (!bytes) return notFound();
        return fileAnswer(request, contentType(relative), std::move(*bytes));
    };
}

}  // namespace welmora::StaticFiles
