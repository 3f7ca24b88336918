#pragma once
// Web ingest: one web page becomes a note under "sources/" in the vault. The page is fetched,
// cut down to its main content, converted to GitHub-flavoured Markdown by pandoc, its links made
// absolute and its images downloaded into "sources/assets/".
#include "kit/ingest/main_content.hpp"
#include "kit/support/error.hpp"
#include "kit/support_http/http.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora::WebIngest {

class WebIngestError : public Error {
public:
    enum class Kind { fetchFailed, convertFailed, pandocNotFound };

    // The page answered with another status than 200, or not over HTTP (status -1).
    static WebIngestError fetchFailed(long status);
    // pandoc ended with a non-zero status; `errorText` is what it wrote to standard error.
    static WebIngestError convertFailed(const std::string& errorText);
    static WebIngestError pandocNotFound();

    Kind kind() const { return kind_; }
    long status() const { return status_; }

private:
    WebIngestError(Kind kind, long status, const std::string& message)
        : Error(message), kind_(kind), status_(status) {}
    Kind kind_;
    long status_;
};

struct Result {
    std::string notePath;  // vault-relative: "sources/<slug>.md"
    int imageCount = 0;
};

// One image to save: `path` is relative to the "sources" folder ("assets/<name>.<ext>").
struct SavedImage {
    std::string path;
    std::string data;
};

struct LocalizedMarkdown {
    std::string markdown;
    std::vector<SavedImage> files;
};

// Takes a page URL and returns the page as text.
using Fetch = std::function<std::string(const std::string& url)>;
// Takes an image URL and returns its bytes, or nothing when it cannot be had.
using Download = std::function<std::optional<std::string>(const std::string& url)>;

// What an ingest reaches the outside world through. Empty members take the real ones.
struct Services {
    http::Transport transport{};                     // curlTransport()
    std::optional<std::filesystem::path> pandoc{};   // pandocPath()
};

// Limits on what one page may bring in.
inline constexpr std::size_t kMaxPageBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxImageBytes = 20 * 1024 * 1024;
inline constexpr int kMaxImagesPerPage = 200;

// Fetches the page and writes the note; see the module comment. `fetch` defaults to
// defaultFetch over the services' transport.
Result ingest(const std::string& url, const std::filesystem::path& vaultRoot, const Fetch& fetch = {},
              const Services& services = {});

// GET of an http or https URL; only status 200 gives the page (text that is not UTF-8 gives "").
// Other statuses fail with fetchFailed(status); other schemes, also as redirect targets, with
// fetchFailed(-1) before anything is read.
Fetch defaultFetch(http::Transport transport = {});

// Where pandoc is looked for, in this order, before the folders of $PATH: the distribution's
// package, then a local installation.
inline constexpr std::array<std::string_view, 2> pandocFolders = {"/usr/bin", "/usr/local/bin"};

// The first executable "pandoc" in pandocFolders, then in $PATH; nothing when there is none.
std::optional<std::string> pandocPath();
bool pandocAvailable();

// Converts HTML to Markdown with pandoc (the given executable, or pandocPath()), run in its
// sandbox: it reads no file and fetches no address the HTML names.
std::string htmlToMarkdown(std::string_view html, const std::optional<std::filesystem::path>& pandoc = {});

// The text of the page's <title>, trimmed; nothing when absent or empty.
std::optional<std::string> extractTitle(std::string_view html);

// Downloads the http and https images the Markdown refers to and points the references at
// `assetsRel` + "/" + a name made from the image URL.
LocalizedMarkdown localizeImages(std::string_view markdown, const std::string& baseURL, const std::string& assetsRel,
                                 const Download& download);

// Replaces the link targets captured by group 1 of `pattern` with absolute URLs.
std::string absolutize(std::string_view markdown, std::string_view pattern, const std::string& baseURL);

// Today's date in the local time zone, "yyyy-MM-dd".
std::string isoDate();

// The title as the value of a one-line YAML "title:" entry.
std::string yamlTitle(std::string_view title);

}  // namespace welmora::WebIngest
