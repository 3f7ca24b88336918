#include "kit/ingest/web_ingest.hpp"

#include "kit/markdown/slug.hpp"
#include "kit/markdown/yaml_scalar.hpp"
#include "kit/support/files.hpp"
#include "kit/support/hex.hpp"
#include "kit/support/process.hpp"
#include "kit/support/regex.hpp"
#include "kit/support/sha256.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"
#include "kit/support_http/address_policy.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <exception>

namespace welmora::WebIngest {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxRedirects = 10;
constexpr std::chrono::seconds kPandocTimeout{120};

// Target of a linked image, [![alt](image)](target), and of a plain link, [text](target).
constexpr std::string_view kLinkedImageTarget = R"re(\[!\[[^\]]*\]\([^)]*\)\]\(([^)\s]+))re";
constexpr std::string_view kPlainLinkTarget = R"re((?<!\!)\[[^\[\]]*\]\(([^)\s]+))re";

bool isWebScheme(const std::string& scheme) {
    std::string s = text::asciiLower(scheme);
    return s == "http" || s == "https";
}

bool isWebURL(const std::string& address) {
    auto parsed = url::parse(address);
    return parsed && isWebScheme(parsed->scheme) && parsed->authority;
}

// GET of an http or https address, following its redirects in the transport: every hop is
// held to http and https and to the request's address rules, and cookies the hops set are kept
// for the later hops of this one fetch (a page that sets a cookie and redirects to itself) by
// libcurl's cookie engine, which refuses cookies for a public suffix. Throws
// WebIngestError::fetchFailed(-1) for another scheme, also as a redirect target; the
// transport's other errors pass through. Answers the final response.
http::Response getFollowingRedirects(const http::Transport& transport, http::Request request) {
    if (!isWebURL(request.url)) throw WebIngestError::fetchFailed(-1);
    request.maxRedirects = kMaxRedirects;
    request.cookies = true;
    try {
        return transport(request);
    } catch (const http::RedirectSchemeError&) {
        throw WebIngestError::fetchFailed(-1);
    }
}

// Whether every address the host resolves to is a public one. A literal address is judged
// without a lookup; a name that does not resolve counts as public.
bool hostIsPublic(const std::string& host) {
    const std::vector<sockaddr_storage> addresses = http::resolveHost(host);
    return std::all_of(addresses.begin(), addresses.end(), [](const sockaddr_storage& address) {
        return http::isPublicAddress(reinterpret_cast<const sockaddr*>(&address));
    });
}

// Downloads images one at a time, at most kMaxImagesPerPage of them, each capped in size.
// Images are fetched only from public addresses unless the page came from a private one.
Download imageDownloader(const http::Transport& transport, bool publicOnly) {
    auto attempts = std::make_shared<int>(0);
    return [transport, publicOnly, attempts](const std::string& address) -> std::optional<std::string> {
        if (*attempts >= kMaxImagesPerPage) return std::nullopt;
        ++*attempts;
        http::Request request;
        request.url = address;
        request.connectTimeoutSeconds = 15;
        request.timeoutSeconds = 60;
        request.maxResponseBytes = kMaxImageBytes;
        request.publicAddressesOnly = publicOnly;
        try {
            http::Response response = getFollowingRedirects(transport, request);
            if (response.status < 200 || response.status > 299) return std::nullopt;
            return std::move(response.body);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
}

std::string imageExtension(const url::URL& address) {
    std::string ext = address.pathExtension();
    bool usable = !ext.empty() && ext.size() <= 10 &&
                  std::all_of(ext.begin(), ext.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                  });
    return usable ? ext : "img";
}

std::string imageName(const std::string& absolute) {
    const auto digest = sha256(absolute);
    return hex::encode(std::span(digest).first(8));
}

// Creates `relative` below `root` folder by folder (files::makeFolders), refusing any existing
// folder or link on the way that leads outside `root`, so nothing is created or written outside
// the vault.
void createConfinedFolder(const fs::path& root, const fs::path& relative) {
    try {
        if (!files::makeFolders(root, relative)) throw IOError("cannot write " + (root / relative).string() + ": it leads outside the vault");
    } catch (const files::NotAFolderError& error) {
        throw IOError("cannot create folder " + (root / error.relative()).string() + ": not a folder");
    }
}

bool needsQuotes(std::string_view title) {
    if (title.empty()) return false;
    if (title.front() == ' ' || title.back() == ' ') return true;
    if (title.find_first_of(":#[]{}\"'") != std::string_view::npos) return true;
    // A plain scalar cannot start with an indicator character.
    if (std::string_view("-?,&*!|>%@`").find(title.front()) != std::string_view::npos) return true;
    std::size_t pos = 0;
    while (pos < title.size()) {
        char32_t c = text::decodeUTF8(title, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFEFF) return true;
    }
    return false;
}

}  // namespace

WebIngestError WebIngestError::fetchFailed(long status) {
    return WebIngestError(Kind::fetchFailed, status, "fetch failed (HTTP " + std::to_string(status) + ")");
}

WebIngestError WebIngestError::convertFailed(const std::string& errorText) {
    return WebIngestError(Kind::convertFailed, 0, "pandoc conversion failed: " + errorText);
}

WebIngestError WebIngestError::pandocNotFound() {
    return WebIngestError(Kind::pandocNotFound, 0,
                          "pandoc not found \xE2\x80\x94 install your distribution's pandoc package (e.g. `sudo apt install pandoc`) "
                          "to ingest web sources.");
}

Fetch defaultFetch(http::Transport transport) {
    if (!transport) transport = http::curlTransport();
    return [transport](const std::string& address) {
        http::Request request;
        request.url = address;
        request.connectTimeoutSeconds = 15;
        request.timeoutSeconds = 60;
        request.maxResponseBytes = kMaxPageBytes;
        http::Response response = getFollowingRedirects(transport, request);
        if (response.status != 200) throw WebIngestError::fetchFailed(response.status);
        return text::isValidUTF8(response.body) ? std::move(response.body) : std::string();
    };
}

std::optional<std::string> pandocPath() {
    const std::vector<fs::path> folders(pandocFolders.begin(), pandocFolders.end());
    if (auto found = process::findProgram("pandoc", folders)) return found->string();
    return std::nullopt;
}

bool pandocAvailable() { return pandocPath().has_value(); }

std::string htmlToMarkdown(std::string_view html, const std::optional<fs::path>& pandoc) {
    std::optional<fs::path> program = pandoc;
    if (!program) {
        if (auto found = pandocPath()) program = *found;
    }
    if (!program) throw WebIngestError::pandocNotFound();
    process::Options options;
    options.input = std::string(html);
    options.timeout = kPandocTimeout;
    // In its sandbox pandoc fetches nothing a page names: an <iframe> would otherwise have it read
    // a file of this machine, or a private address the page's images are kept from, into the note.
    auto result = process::run(*program, {"--sandbox", "-f", "html", "-t", "gfm-raw_html", "--wrap=none"}, options);
    if (result.timedOut) {
        throw WebIngestError::convertFailed("no result within " + std::to_string(kPandocTimeout.count()) + " seconds");
    }
    if (result.exitCode != 0) {
        throw WebIngestError::convertFailed(text::isValidUTF8(result.errorOutput) ? result.errorOutput : std::string());
    }
    return text::isValidUTF8(result.output) ? std::move(result.output) : std::string();
}

std::optional<std::string> extractTitle(std::string_view html) {
    static const Regex open("<title[^<>]*>", Regex::caseInsensitive);
    auto match = open.findFirst(html);
    if (!match) return std::nullopt;
    std::size_t start = match->whole().end;
    std::string lowered = text::asciiLower(html.substr(start));
    std::size_t close = lowered.find("</title>");
    if (close == std::string::npos) return std::nullopt;
    std::string title = text::trimWhitespace(html.substr(start, close));
    if (title.empty()) return std::nullopt;
    return title;
}

std::string absolutize(std::string_view markdown, std::string_view pattern, const std::string& baseURL) {
    std::vector<Regex::Match> matches;
    try {
        matches = Regex(pattern).findAll(markdown);
    } catch (const RegexError&) {
        return std::string(markdown);
    }
    std::vector<text::Replacement> replacements;
    for (const auto& m : matches) {
        if (m.groups.size() < 2 || !m.groups[1].matched()) continue;
        std::string target(m.group(1, markdown));
        if (text::startsWith(target, "#")) continue;
        auto parsed = url::parse(target);
        if (parsed && !parsed->scheme.empty()) continue;
        auto absolute = url::resolve(baseURL, target);
        if (!absolute) continue;
        replacements.push_back({m.groups[1].begin, m.groups[1].end, *absolute});
    }
    return text::splice(markdown, replacements);
}

LocalizedMarkdown localizeImages(std::string_view markdown, const std::string& baseURL, const std::string& assetsRel,
                                 const Download& download) {
    static const Regex markdownImage(R"re(!\[[^\]]*\]\(([^)\s]+))re", Regex::caseInsensitive);
    static const Regex htmlImage(R"re(<img[^>]*\ssrc="([^"]+)")re", Regex::caseInsensitive);
    std::vector<Regex::Span> references;
    for (const Regex* pattern : {&markdownImage, &htmlImage}) {
        for (const auto& m : pattern->findAll(markdown)) references.push_back(m.groups[1]);
    }
    std::stable_sort(references.begin(), references.end(),
                     [](const Regex::Span& a, const Regex::Span& b) { return a.begin < b.begin; });

    LocalizedMarkdown result;
    std::vector<text::Replacement> replacements;  // collected last to first
    std::vector<std::pair<std::string, std::string>> saved;  // absolute URL -> saved path
    std::size_t limit = markdown.size();  // start of the reference handled last
    for (auto it = references.rbegin(); it != references.rend(); ++it) {
        const Regex::Span& span = *it;
        if (span.end > limit) continue;  // overlaps one already rewritten
        limit = span.begin;
        std::string reference(markdown.substr(span.begin, span.length()));
        auto absolute = url::resolve(baseURL, reference);
        if (!absolute) continue;
        auto parsed = url::parse(*absolute);
        if (!parsed || !isWebScheme(parsed->scheme)) continue;

        auto known = std::find_if(saved.begin(), saved.end(), [&](const auto& e) { return e.first == *absolute; });
        std::string path;
        if (known != saved.end()) {
            path = known->second;
        } else {
            auto data = download(*absolute);
            if (!data) continue;
            path = assetsRel + "/" + imageName(*absolute) + "." + imageExtension(*parsed);
            result.files.push_back({path, std::move(*data)});
            saved.emplace_back(*absolute, path);
        }
        replacements.push_back({span.begin, span.end, path});
    }
    std::reverse(replacements.begin(), replacements.end());
    result.markdown = text::splice(markdown, replacements);
    return result;
}

std::string isoDate() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
    return buffer;
}

std::string yamlTitle(std::string_view title) {
    // One line: every run of white space (line breaks included) becomes one space.
    std::string line;
    bool inSpace = false;
    std::size_t pos = 0;
    while (pos < title.size()) {
        char32_t c = text::decodeUTF8(title, pos);
        if (text::isWhitespace(c)) {
            if (!inSpace) line += ' ';
            inSpace = true;
        } else {
            text::appendUTF8(line, c);
            inSpace = false;
        }
    }
    // A title such as "2024", "Yes", "Null" or "2024-01-05" would read back as a number, a
    // Boolean, null or a date, and so as no title at all.
    if (!needsQuotes(line) && YAMLScalar::readsBackPlain(line, YAMLScalar::Context::blockValue)) return line;
    return YAMLScalar::doubleQuoted(line);
}

Result ingest(const std::string& address, const fs::path& vaultRoot, const Fetch& fetch, const Services& services) {
    auto page = url::parse(address);
    if (!page || page->scheme.empty()) throw WebIngestError::fetchFailed(-1);
    http::Transport transport = services.transport ? services.transport : http::curlTransport();

    // Fetch the page.
    std::string html = fetch ? fetch(address) : defaultFetch(transport)(address);

    // The title: the page's own, else its host, else "source".
    std::string title;
    if (auto found = extractTitle(html)) {
        title = *found;
    } else if (!page->host().empty()) {
        title = page->host();
    } else {
        title = "source";
    }

    // The main content, with lazy images made plain, converted to Markdown. Nothing is written before this succeeds.
    std::string markdown = htmlToMarkdown(normalizeLazyImages(extractReadable(html)), services.pandoc);

    // Link and image targets made absolute against the page's address.
    markdown = absolutize(markdown, kLinkedImageTarget, address);
    markdown = absolutize(markdown, kPlainLinkTarget, address);

    // Images downloaded and given names in the note's assets folder; from public addresses only
    // when the page came from a public one.
    bool publicOnly = hostIsPublic(page->host());
    LocalizedMarkdown localized = localizeImages(markdown, address, "assets", imageDownloader(transport, publicOnly));

    std::error_code ec;
    fs::create_directories(vaultRoot, ec);
    fs::path root = fs::canonical(vaultRoot, ec);
    if (ec) throw IOError("cannot open vault folder " + vaultRoot.string() + ": " + ec.message());

    // Save the images; a failed image write is skipped.
    if (!localized.files.empty()) {
        createConfinedFolder(root, fs::path("sources") / "assets");
        for (const auto& image : localized.files) {
            try {
                files::writeAtomically(root / "sources" / image.path, image.data, root);
            } catch (const Error&) {
            }
        }
    }

    // The note, with its frontmatter, in the sources folder.
    createConfinedFolder(root, "sources");
    std::string notePath = "sources/" + Slug::make(title) + ".md";
    std::string note = "---\ntitle: " + yamlTitle(title) + "\nsource: " + address + "\ningested: " + isoDate() +
                       "\ntags: [source]\n---\n\n" + localized.markdown;
    files::writeAtomically(root / notePath, note, root);

    return {notePath, static_cast<int>(localized.files.size())};
}

}  // namespace welmora::WebIngest
