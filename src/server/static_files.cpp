#include "server/static_files.hpp"

#include "kit/support/error.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/support/url.hpp"
#include "kit/support/files.hpp"
#include "kit/support/text.hpp"
#include "server/router.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace welmora::StaticFiles {

namespace {

HTTPResponse plainAnswer(int status, std::string body) {
    HTTPResponse response;
    response.status = status;
    response.contentType = "text/plain; charset=utf-8";
    response.body = std::move(body);
    return response;
}

HTTPResponse notFound() { return plainAnswer(404, "Not Found"); }

// The folder, opened by its path for this request: a site build puts a new folder in its place
// by a rename, so a descriptor kept from an earlier request would name the replaced one.
FileDescriptor openFolder(const fs::path& folder) {
    return FileDescriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// What `relative` names below the folder: a regular file, open, or a folder.
struct Found {
    FileDescriptor file;  // open when a regular file was found
    struct stat st{};
    bool isFolder = false;
};

std::optional<Found> findBelow(int folder, const std::string& relative) {
    Found found;
    if (relative.empty()) {
        found.isFolder = true;
        return found;
    }
    // A built site names pages after notes, and a note's name may hold control characters
    // (a tab): those are served as any other name; only a NUL, which no file name holds, is not.
    found.file = FileDescriptor(files::openBeneath(folder, relative, files::ControlCharacters::allowed));
    if (!found.file || ::fstat(found.file.get(), &found.st) != 0) return std::nullopt;
    if (S_ISDIR(found.st.st_mode)) {
        found.file.reset();
        found.isFolder = true;
        return found;
    }
    if (!S_ISREG(found.st.st_mode)) return std::nullopt;
    return found;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", the one date format HTTP senders use; the names are
// written out rather than taken from the locale.
std::string httpDate(std::time_t when) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm{};
    ::gmtime_r(&when, &tm);
    char out[40];
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                  kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

// The time an IMF-fixdate names ("Sun, 06 Nov 1994 08:49:37 GMT"); nothing for any other text,
// which makes a conditional request unconditional, as HTTP asks.
std::optional<std::time_t> parseHTTPDate(std::string_view text) {
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text.substr(25) != " GMT") return std::nullopt;
    auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const std::size_t month = kMonths.find(text.substr(8, 3));
    const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2), second = number(23, 2);
    if (month == std::string_view::npos || month % 3 != 0 || !day || !year || !hour || !minute || !second ||
        text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':') {
        return std::nullopt;
    }
    struct tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = static_cast<int>(month / 3);
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    return ::timegm(&tm);
}

// A strong validator of one version of a file: its inode, modification time to the nanosecond
// and size. A build writes every file anew, so a page rewritten within the same second, even at
// the same size, gets another tag.
std::string entityTag(const struct stat& st) {
    char out[80];
    std::snprintf(out, sizeof out, "\"%llx-%llx.%lx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_mtim.tv_sec), static_cast<unsigned long>(st.st_mtim.tv_nsec),
                  static_cast<unsigned long long>(st.st_size));
    return out;
}

// Whether an If-None-Match field names `tag` (compared weakly, as that field is) or is "*".
bool noneMatchNames(std::string_view field, std::string_view tag) {
    std::size_t at = 0;
    while (at < field.size()) {
        std::size_t comma = field.find(',', at);
        if (comma == std::string_view::npos) comma = field.size();
        std::string_view one = field.substr(at, comma - at);
        at = comma + 1;
        while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
        while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
        if (one == "*") return true;
        if (one.starts_with("W/")) one.remove_prefix(2);
        if (one == tag) return true;
    }
    return false;
}

// Whether the client's copy is current: If-None-Match when sent (If-Modified-Since is then
// not looked at), else If-Modified-Since against the file's time in whole seconds.
bool notModified(const HTTPRequest& request, const struct stat& st, std::string_view tag) {
    if (std::optional<std::string> tags = request.header("If-None-Match")) return noneMatchNames(*tags, tag);
    if (std::optional<std::string> since = request.header("If-Modified-Since")) {
        const std::optional<std::time_t> date = parseHTTPDate(*since);
        return date && st.st_mtim.tv_sec <= *date;
    }
    return false;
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

// A file's answer: 304 when the client's copy is current; under the request's Range header,
// 206 with the range and Content-Range for a satisfiable one, 416 with "Content-Range: bytes
// */SIZE" for one past the end; the whole file otherwise (no Range, one that is ignored, or an
// If-Range this server does not check). Every answer names the file's version (ETag,
// Last-Modified). The body is the open file itself, read as it is sent: an answer holds none
// of it, and HEAD reads none of it.
HTTPResponse fileAnswer(const HTTPRequest& request, const std::string& name, Found found) {
    HTTPResponse response;
    const std::string tag = entityTag(found.st);
    response.headers.push_back({"ETag", tag});
    response.headers.push_back({"Last-Modified", httpDate(found.st.st_mtim.tv_sec)});
    if (notModified(request, found.st, tag)) {
        response.status = 304;
        return response;
    }
    response.headers.push_back({"Accept-Ranges", "bytes"});
    const std::size_t size = static_cast<std::size_t>(found.st.st_size);
    auto file = std::make_shared<const FileDescriptor>(std::move(found.file));
    std::optional<std::string> range = request.header("Range");
    if (range && !request.header("If-Range")) {
        try {
            if (auto wanted = byteRange(*range, size)) {
                response.status = 206;
                response.headers.push_back({"Content-Range", "bytes " + std::to_string(wanted->first) + "-" +
                                                                 std::to_string(wanted->second) + "/" + std::to_string(size)});
                response.contentType = contentType(name);
                response.fileBody = HTTPFileBody{std::move(file), wanted->first, wanted->second - wanted->first + 1};
                return response;
            }
        } catch (const std::out_of_range&) {
            response.status = 416;
            response.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
            return response;
        }
    }
    response.contentType = contentType(name);
    response.fileBody = HTTPFileBody{std::move(file), 0, size};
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

namespace {

// The largest not-found page given a base element; a larger one is sent as it is.
constexpr off_t kLargestBasedPage = 1 << 20;

// The not-found page with a base element naming the site's root as the first thing in its head,
// unless it has a base element of its own (a site built for its public address): the page is
// answered at the missing address, at any depth, and its relative addresses (style sheet, icons,
// links, search data) must lead into the site's root. Nothing when the page has no head.
std::optional<std::string> withSiteRootBase(std::string page) {
    const std::size_t head = page.find("<head>");
    const std::size_t headEnd = page.find("</head>");
    if (head == std::string::npos || headEnd == std::string::npos || headEnd < head) return std::nullopt;
    if (page.find("<base", head) < headEnd) return page;
    std::size_t at = head + 6;
    if (at < page.size() && page[at] == '\n') ++at;
    page.insert(at, "<base href=\"/\">\n");
    return page;
}

// A missing page of the site: answered 404 with the site's own not-found page ("404.html" at
// the folder's root) when it has one, as GitHub Pages does, else with a line of text.
HTTPResponse siteNotFound(int folder) {
    std::optional<Found> page = findBelow(folder, "404.html");
    if (!page || page->isFolder) return notFound();
    HTTPResponse response;
    response.status = 404;
    response.contentType = contentType("404.html");
    if (page->st.st_size <= kLargestBasedPage) {
        try {
            if (std::optional<std::string> based = withSiteRootBase(files::readOpenFile(page->file.get(), "404.html", page->st))) {
                response.body = std::move(*based);
                return response;
            }
        } catch (const Error&) {
            // Not read whole now: sent as it is, as any file.
        }
    }
    const auto size = static_cast<std::uint64_t>(page->st.st_size);
    response.fileBody = HTTPFileBody{std::make_shared<const FileDescriptor>(std::move(page->file)), 0, size};
    return response;
}

}  // namespace

HTTPServerOptions serverOptions() {
    HTTPServerOptions options;
    // Link checkers and browsers ask a site with HEAD.
    options.heads = HeadRequests::answered;
    options.admit = [](const HTTPRequest&, std::size_t&) -> std::optional<HTTPResponse> {
        return HTTPError(413, "This route takes no request body").response();
    };
    return options;
}

HTTPHandler handler(const fs::path& folder) {
    return [folder](const HTTPRequest& request) {
        // HEAD is answered as GET is; the transport leaves the body out.
        if (request.method != "GET" && request.method != "HEAD") {
            HTTPResponse refused = plainAnswer(405, "Method Not Allowed");
            refused.headers.push_back({"Allow", "GET, HEAD"});
            return refused;
        }
        const std::string_view target = request.target;
        const std::size_t pathEnd = std::min(target.find('?'), target.find('#'));
        const std::string_view path = target.substr(0, pathEnd);
        // Each component decoded on its own; one that does not decode names no file. The
        // components as sent are kept for a redirect.
        std::string relative;
        std::string sent;
        bool named = true;  // every component decodes to a name
        std::size_t start = 0;
        while (named && start <= path.size()) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string_view::npos) slash = path.size();
            std::string_view part = path.substr(start, slash - start);
            start = slash + 1;
            if (part.empty()) continue;
            std::optional<std::string> decoded = url::percentDecode(part);
            if (!decoded || decoded->find('/') != std::string::npos) {
                named = false;
                break;
            }
            if (!relative.empty()) relative += '/';
            relative += *decoded;
            sent += '/';
            sent += part;
        }
        const FileDescriptor root = openFolder(folder);
        if (!root) return notFound();
        if (!named) return siteNotFound(root.get());
        std::optional<Found> found = findBelow(root.get(), relative);
        if (!found) return siteNotFound(root.get());
        // A file asked as a folder ("/index.html/") is not there, as other servers answer: served,
        // its relative links would resolve below it.
        if (!found->isFolder && path.ends_with('/')) return siteNotFound(root.get());
        if (found->isFolder) {
            // A folder asked without its final slash is sent to the address with it, so that
            // the relative links of its index page resolve inside it.
            if (!relative.empty() && !path.ends_with('/')) {
                HTTPResponse moved = plainAnswer(301, "Moved Permanently");
                std::string location = sent + "/";
                if (pathEnd != std::string_view::npos && target[pathEnd] == '?') location += target.substr(pathEnd);
                moved.headers.push_back({"Location", std::move(location)});
                return moved;
            }
            relative = relative.empty() ? "index.html" : relative + "/index.html";
            found = findBelow(root.get(), relative);
            if (!found || found->isFolder) return siteNotFound(root.get());
        }
        return fileAnswer(request, relative, std::move(*found));
    };
}

}  // namespace welmora::StaticFiles
