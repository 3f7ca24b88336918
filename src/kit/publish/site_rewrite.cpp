#include "kit/publish/site_rewrite.hpp"

#include "kit/markdown/html_escape.hpp"
#include "kit/publish/media_types.hpp"
#include "kit/publish/site_paths.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/regex.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"
#include "kit/vault/vault.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace welmora::SiteBuilder {

namespace {

// A pattern compiled once and shared by every page; nothing when it does not compile, and the
// rewrite that needs it then leaves the HTML as it is.
std::unique_ptr<Regex> compile(std::string_view pattern) {
    try {
        return std::make_unique<Regex>(pattern);
    } catch (const RegexError&) {
        return nullptr;
    }
}

const Regex* hrefPattern() {
    static const std::unique_ptr<Regex> pattern = compile(R"re(href="([^"]+)")re");
    return pattern.get();
}

const Regex* srcPattern() {
    static const std::unique_ptr<Regex> pattern = compile(R"re(src="([^"]+)")re");
    return pattern.get();
}

// Every match of `pattern` in `html` that is an attribute of an element, not text that reads like
// one (a code sample showing <img src="x.png">); none when the pattern is missing or the cheap
// probe (a text every match contains) is absent.
std::vector<Regex::Match> matches(const Regex* pattern, std::string_view html, std::string_view probe) {
    if (!pattern || html.find(probe) == std::string_view::npos) return {};
    std::vector<Regex::Match> found = pattern->findAll(html);
    TagScanner tags(html);
    std::erase_if(found, [&tags](const Regex::Match& match) { return !tags.insideTag(match.whole().begin); });
    return found;
}

// The last component of a "/"-separated reference, trailing slashes ignored: "img/a.png/" -> "a.png".
std::string_view lastComponent(std::string_view reference) {
    while (!reference.empty() && reference.back() == '/') reference.remove_suffix(1);
    const std::size_t slash = reference.rfind('/');
    return slash == std::string_view::npos ? reference : reference.substr(slash + 1);
}

bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Whether a file found below the vault may be copied or inlined: the vault holds it (no hidden
// component on its way as written, `relative`, nor where links lead, `file` below `realRoot`)
// and it is a picture or media file.
SourceLookup admit(fs::path file, std::string_view relative, const fs::path& realRoot) {
    const std::optional<std::string> real = Vault::relativePath(file, realRoot);
    if (!Vault::isVaultPath(normalizePath(relative)) || !real || !Vault::isVaultPath(*real)) return {std::nullopt, Refusal::hidden};
    if (!MediaTypes::of(file.filename().native())) return {std::nullopt, Refusal::notMedia};
    return {std::move(file), std::nullopt};
}

// What a src value, taken exactly as given, refers to: first the value read from the note's
// folder, then its file name looked up in the index.
SourceLookup imageSourceAsWritten(std::string_view value, const std::string& noteFolder, const fs::path& root,
                                  const fs::path& realRoot, const FileIndex& fileIndex) {
    const fs::path reference{std::string(value)};
    if (reference.is_absolute()) return {std::nullopt, Refusal::outside};
    const std::string relative = noteFolder.empty() ? std::string(value) : noteFolder + "/" + std::string(value);
    std::optional<fs::path> candidate = files::confine(root, relative);
    if (!candidate) return {std::nullopt, Refusal::outside};
    std::error_code ec;
    if (fs::exists(*candidate, ec)) return isRegularFile(*candidate) ? admit(std::move(*candidate), relative, realRoot) : SourceLookup{};
    if (ec && TemporaryFailure::is(ec.value())) {
        throw TemporaryFailure("cannot look at " + candidate->string() + " now: " + ec.message() + "; try again shortly");
    }

    const std::string_view name = lastComponent(value);
    if (name.empty() || !text::isValidUTF8(name)) return {};
    auto found = fileIndex.find(text::lowercase(name));
    if (found == fileIndex.end()) return {};
    std::optional<std::string> indexed = Vault::relativePath(found->second, root);
    if (!indexed || indexed->empty()) return {};
    std::optional<fs::path> file = files::confine(root, *indexed);
    if (!file) return {std::nullopt, Refusal::outside};
    if (!isRegularFile(*file)) return {};
    return admit(std::move(*file), *indexed, realRoot);
}

}  // namespace

std::string_view describe(Refusal refusal) {
    switch (refusal) {
        case Refusal::outside:
            return "it lies outside the vault";
        case Refusal::hidden:
            return "hidden files and folders are not part of the vault";
        case Refusal::notMedia:
            return "it is not a picture, video or sound file";
    }
    return "";
}

SourceLookup imageSource(std::string_view value, const std::optional<std::string>& noteFolder, const fs::path& root,
                         const FileIndex& fileIndex) {
    if (!noteFolder) return {};
    std::error_code ec;
    const fs::path realRoot = fs::canonical(root, ec);
    if (ec && TemporaryFailure::is(ec.value())) {
        throw TemporaryFailure("cannot look at " + root.string() + " now: " + ec.message() + "; try again shortly");
    }
    if (ec) return {};  // no vault to take files from
    // The attribute's character references first: the renderer writes "John's photo.png" as
    // "John&#39;s photo.png".
    const std::string plain = htmlUnescape(value);
    SourceLookup found = imageSourceAsWritten(plain, *noteFolder, root, realRoot, fileIndex);
    if (found.file || found.refused) return found;
    const std::optional<std::string> decoded = url::percentDecode(plain);
    if (!decoded || *decoded == plain) return found;
    return imageSourceAsWritten(*decoded, *noteFolder, root, realRoot, fileIndex);
}

namespace {

// An open for a copy failed with `err`: for want of descriptors or memory it is thrown, as it
// says nothing of the file, which the site would otherwise go without.
void throwIfShortage(int err, const fs::path& path) {
    if (TemporaryFailure::is(err)) throw TemporaryFailure("cannot copy " + path.string() + " now: " + std::strerror(err) + "; try again shortly");
}

// Copies the regular file `source` to `assetsDir/name`. The name is a plain file name, and the
// copy creates a new file only: an existing file, or a link standing in its place, is never
// written through. Reports whether the copy was made; a half-written copy is removed. Throws
// when a file cannot be opened for want of descriptors or memory.
bool copyAsset(const fs::path& source, const fs::path& assetsDir, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return false;
    }
    // O_NONBLOCK: a named pipe standing in for an image opens at once and is refused below,
    // instead of holding the build until something writes into it.
    const FileDescriptor from(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!from) throwIfShortage(errno, source);
    struct stat st{};
    if (!from || ::fstat(from.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const FileDescriptor folder(::open(assetsDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) throwIfShortage(errno, assetsDir);
    if (!folder) return false;
    FileDescriptor to(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!to) throwIfShortage(errno, assetsDir / name);
    if (!to) return false;
    bool ok = true;
    char buffer[64 * 1024];
    while (ok) {
        const ssize_t n = ::read(from.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = files::writeAll(to.get(), std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    // A failed close can mean the copy is incomplete: it is removed like a failed write.
    if (to.close() != 0) ok = false;
    if (!ok) ::unlinkat(folder.get(), name.c_str(), 0);
    return ok;
}

}  // namespace

FileIndex buildFileIndex(const fs::path& root, const fs::path& exclude) {
    FileIndex index;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().native();
        // What the vault's walk passes over (hidden items, names that are not UTF-8) is skipped
        // with everything below it.
        if (!Vault::isEntryName(name) || (!exclude.empty() && path == exclude)) {
            it.disable_recursion_pending();
            continue;
        }
        index.try_emplace(text::lowercase(name), path);
    }
    if (ec && TemporaryFailure::is(ec.value())) {
        throw TemporaryFailure("cannot read " + root.string() + " now: " + ec.message() + "; try again shortly");
    }
    return index;
}

bool TagScanner::insideTag(std::size_t position) {
    for (; scanned_ < position && scanned_ < html_.size(); ++scanned_) {
        if (html_[scanned_] == '<') inside_ = true;
        else if (html_[scanned_] == '>') inside_ = false;
    }
    return inside_;
}

bool isRemote(std::string_view address) {
    if (address.starts_with("#") || address.starts_with("//") || address.starts_with("data:")) return true;
    std::optional<url::URL> parsed = url::parse(address);
    if (!parsed || parsed->scheme.empty()) return false;
    const std::string scheme = text::asciiLower(parsed->scheme);
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel" || scheme == "ftp";
}

std::string normalizePath(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view piece = path.substr(start, slash - start);
        start = slash + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!pieces.empty()) pieces.pop_back();
            continue;
        }
        pieces.push_back(piece);
    }
    std::string out;
    for (std::string_view piece : pieces) {
        if (!out.empty()) out += '/';
        out += piece;
    }
    return out;
}

std::string htmlUnescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''},
    };
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
        for (const auto& [entity, plain] : kEntities) {
            if (text.compare(at, entity.size(), entity) != 0) continue;
            out.append(text, from, at - from);
            out += plain;
            from = at + entity.size();
            at = from - 1;
            break;
        }
    }
    out.append(text, from);
    return out;
}

// What the renderer writes after the address of a link that leaves the vault.
constexpr std::string_view kExternalMark = " class=\"external\" rel=\"noopener\"";

LinkRewrite rewriteLocalLinks(std::string_view html, const Note& note, const PageNames& pages) {
    LinkRewrite result{std::string(html), {}};
    const std::vector<Regex::Match> found = matches(hrefPattern(), html, "href=\"");
    const std::string folder = note.folder();
    // The published note a path names from the note's folder, or "".
    auto publishedNote = [&](std::string_view target) -> std::string {
        if (!target.ends_with(".md") || isRemote(target)) return {};
        std::string normalized = normalizePath(folder.empty() ? std::string(target) : folder + "/" + std::string(target));
        return pages.contains(normalized) ? normalized : std::string();
    };
    for (auto match = found.rbegin(); match != found.rend(); ++match) {
        const Regex::Span& span = match->groups[1];
        // The address without the attribute's character references ("Q&amp;A.md" names
        // "Q&A.md"), cut before its fragment or query.
        const std::string value = htmlUnescape(match->group(1, html));
        const std::size_t cut = value.find_first_of("#?");
        const std::string_view target = std::string_view(value).substr(0, cut);
        // As written first, then percent-decoded.
        std::string normalized = publishedNote(target);
        if (normalized.empty()) {
            if (const std::optional<std::string> decoded = url::percentDecode(target); decoded && *decoded != target) {
                normalized = publishedNote(*decoded);
            }
        }
        if (normalized.empty()) continue;
        // A fragment is kept as written; a query is dropped with everything after it.
        std::string replacement = HTML::escapeAttribute(pages.href(normalized));
        if (cut != std::string::npos && value[cut] == '#') replacement += HTML::escapeAttribute(std::string_view(value).substr(cut));
        // A note's name may read as a URL scheme ("a:b.md"), for which the renderer marked the
        // link as leaving the site; it leads to a page of the site now.
        const std::size_t afterValue = span.begin + span.length() + 1;  // past the closing quote
        if (html.substr(afterValue).starts_with(kExternalMark)) result.html.erase(afterValue, kExternalMark.size());
        result.html.replace(span.begin, span.length(), replacement);
        result.targets.push_back(std::move(normalized));
    }
    return result;
}

namespace {

// The asset name of a file of the vault: its path from the real vault root with "/" turned into
// "_"; nothing for the root itself or a file outside it.
std::optional<std::string> assetName(const fs::path& source, const fs::path& realRoot) {
    std::optional<std::string> relative = Vault::relativePath(source, realRoot);
    if (!relative || relative->empty()) return std::nullopt;
    for (char& c : *relative) {
        if (c == '/') c = '_';
    }
    return relative;
}

// Rewrites every local src value of `html` for which `asset` gives an asset name, from the last
// to the first; the values it refuses (setting its third argument) are gathered, each once, in
// the order of the HTML.
template <typename Asset>
ImageRewrite rewriteSources(std::string_view html, Asset&& asset) {
    ImageRewrite result{std::string(html), {}, {}};
    const std::vector<Regex::Match> found = matches(srcPattern(), html, "src=\"");
    for (auto match = found.rbegin(); match != found.rend(); ++match) {
        const Regex::Span& span = match->groups[1];
        const std::string_view value = match->group(1, html);
        if (isRemote(value)) continue;
        std::optional<Refusal> refused;
        std::optional<std::string> name = asset(value, result.copied, refused);
        if (refused) result.refused.push_back({htmlUnescape(value), *refused});
        if (!name) continue;
        result.html.replace(span.begin, span.length(), "assets/" + HTML::escapeAttribute(percentEncodeSegment(*name)));
        result.copied.insert(std::move(*name));
    }
    std::reverse(result.refused.begin(), result.refused.end());
    std::set<std::string> seen;
    std::erase_if(result.refused, [&seen](const RefusedSource& refused) { return !seen.insert(refused.value).second; });
    return result;
}

}  // namespace

ImageRewrite rewriteImages(std::string_view html, const fs::path& noteURL, const fs::path& root,
                           const fs::path& assetsDir, const FileIndex& fileIndex,
                           const std::set<std::string>& alreadyCopied) {
    if (html.find("src=\"") == std::string_view::npos) return {std::string(html), {}, {}};
    std::error_code ec;
    const fs::path realRoot = fs::canonical(root, ec);
    if (ec) return {std::string(html), {}, {}};  // no vault to copy from
    const std::optional<std::string> noteFolder = Vault::relativePath(noteURL.parent_path(), root);
    return rewriteSources(html, [&](std::string_view value, const std::set<std::string>& copied,
                                    std::optional<Refusal>& refused) -> std::optional<std::string> {
        const SourceLookup source = imageSource(value, noteFolder, root, fileIndex);
        refused = source.refused;
        if (!source.file) return std::nullopt;
        std::optional<std::string> name = assetName(*source.file, realRoot);
        if (name && !alreadyCopied.contains(*name) && !copied.contains(*name)) {
            copyAsset(*source.file, assetsDir, *name);  // a failed copy leaves the reference to the asset
        }
        return name;
    });
}

SiteImages::SiteImages(fs::path root, fs::path assetsDir, const FileIndex& fileIndex, std::set<std::string> reserved)
    : root_(std::move(root)), assetsDir_(std::move(assetsDir)), fileIndex_(fileIndex), taken_(std::move(reserved)) {
    std::error_code ec;
    fs::path real = fs::canonical(root_, ec);
    if (!ec) realRoot_ = std::move(real);
}

SourceLookup SiteImages::source(std::string_view value, const std::optional<std::string>& noteFolder) {
    std::string key = noteFolder ? *noteFolder : std::string("\0", 1);
    key += '\0';
    key += value;
    {
        std::lock_guard lock(mutex_);
        if (auto known = resolved_.find(key); known != resolved_.end()) return known->second;
    }
    // Looked up outside the lock: two pages meeting a new value at once both look, and agree.
    SourceLookup found = imageSource(value, noteFolder, root_, fileIndex_);
    std::lock_guard lock(mutex_);
    resolved_.emplace(std::move(key), found);
    return found;
}

std::vector<fs::path> SiteImages::sources(std::string_view html, const fs::path& noteURL) {
    std::vector<fs::path> found;
    if (!realRoot_) return found;
    const std::optional<std::string> noteFolder = Vault::relativePath(noteURL.parent_path(), root_);
    for (const Regex::Match& match : matches(srcPattern(), html, "src=\"")) {
        const std::string_view value = match.group(1, html);
        if (isRemote(value)) continue;
        if (SourceLookup lookup = source(value, noteFolder); lookup.file) found.push_back(std::move(*lookup.file));
    }
    return found;
}

void SiteImages::nameAssets(const std::vector<fs::path>& sources) {
    if (!realRoot_) return;
    std::lock_guard lock(mutex_);
    std::vector<const fs::path*> files;
    std::vector<std::string> natural;
    std::unordered_set<std::string> seen;
    for (const fs::path& file : sources) {
        if (names_.contains(file.native()) || !seen.insert(file.native()).second) continue;
        std::optional<std::string> name = assetName(file, *realRoot_);
        if (!name) continue;
        files.push_back(&file);
        natural.push_back(std::move(*name));
    }
    std::vector<std::string> names = distinctNames(natural, taken_);
    for (std::size_t i = 0; i < files.size(); ++i) {
        taken_.insert(names[i]);
        names_.emplace(files[i]->native(), std::move(names[i]));
    }
}

std::optional<std::string> SiteImages::nameLocked(const fs::path& source) {
    if (auto named = names_.find(source.native()); named != names_.end()) return named->second;
    std::optional<std::string> natural = assetName(source, *realRoot_);
    if (!natural) return std::nullopt;
    std::string name = distinctNames({*natural}, taken_).front();
    taken_.insert(name);
    names_.emplace(source.native(), name);
    return name;
}

ImageRewrite SiteImages::rewrite(std::string_view html, const fs::path& noteURL) {
    if (!realRoot_ || html.find("src=\"") == std::string_view::npos) return {std::string(html), {}, {}};
    const std::optional<std::string> noteFolder = Vault::relativePath(noteURL.parent_path(), root_);
    return rewriteSources(html, [&](std::string_view value, const std::set<std::string>&,
                                    std::optional<Refusal>& refused) -> std::optional<std::string> {
        const SourceLookup lookup = source(value, noteFolder);
        refused = lookup.refused;
        const std::optional<fs::path>& file = lookup.file;
        if (!file) return std::nullopt;
        std::optional<std::string> name;
        bool copyHere = false;
        {
            std::lock_guard lock(mutex_);
            name = nameLocked(*file);
            if (name) copyHere = copied_.insert(*name).second;
        }
        // The page that claimed the name copies it; a failed copy leaves the reference to the asset.
        if (copyHere) copyAsset(*file, assetsDir_, *name);
        return name;
    });
}

std::string rewriteTagLinks(std::string_view html, const TagPageNames& tagPages) {
    // Every `data-tag="<tag>" href="#"`, left to right; the tag holds no quote. A plain scan: the
    // page is mostly text that holds no tag chip, and its scripts are long.
    constexpr std::string_view kOpen = "data-tag=\"";
    constexpr std::string_view kClose = "\" href=\"#\"";
    std::string out;
    std::size_t copied = 0;
    std::size_t at = html.find(kOpen);
    while (at != std::string_view::npos) {
        const std::size_t valueStart = at + kOpen.size();
        const std::size_t quote = html.find('"', valueStart);
        if (quote == std::string_view::npos) break;
        if (html.compare(quote, kClose.size(), kClose) != 0) {
            at = html.find(kOpen, at + 1);
            continue;
        }
        if (out.empty()) out.reserve(html.size() + 1024);
        const std::string_view tag = html.substr(valueStart, quote - valueStart);
        out.append(html, copied, at - copied);
        out += kOpen;
        out += tag;
        out += "\" href=\"";
        out += HTML::escapeAttribute(tagPages.href(htmlUnescape(tag)));
        out += '"';
        copied = quote + kClose.size();
        at = html.find(kOpen, copied);
    }
    if (copied == 0) return std::string(html);
    out.append(html, copied);
    return out;
}

}  // namespace welmora::SiteBuilder
