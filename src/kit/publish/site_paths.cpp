/*
 * Decides the file name and the relative address of every note page and tag page of one build.
 * pageFileName and tagPageFileName give each item its natural name, and distinctNames settles
 * clashes in order against the files the build writes itself. TagPageNames and PageNames each run
 * that rule once, when constructed, and then answer lookups from a map. Tag page names must be
 * known first, because PageNames takes them as reserved, so a note never takes a tag page's file.
 */
#include "kit/publish/site_paths.hpp"

#include "kit/markdown/slug.hpp"
#include "kit/support/sha256.hpp"
#include "kit/support/url.hpp"
#include "kit/vault/note.hpp"

namespace welmora::SiteBuilder {

namespace {

// Bytes of sanitized tag kept before the digest suffix, so a long tag yields "tag-", at most 200
// bytes, "-", 12 hex digits and ".html".
constexpr std::size_t kLongestTagFileName = 200;

}  // namespace

std::string percentEncodeSegment(std::string_view text) {
    return url::percentEncode(text, "-._~!$&'()*+,;=@");
}

std::string pageFileName(std::string_view relativePath) {
    if (Note::isRootIndex(relativePath)) return "index.html";
    std::string name(relativePath);
    const std::size_t slash = name.rfind('/');
    // A dot counts as an extension only in the last component: "a.b/c" keeps its dot and gives
    // "a.b_c.html".
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.erase(dot);
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return name + ".html";
}

std::string pageHref(std::string_view fileName, const std::optional<std::string>& heading) {
    std::string address = "./" + percentEncodeSegment(fileName);
    if (heading) address += "#" + Slug::make(*heading);
    return address;
}

std::string tagPageFileName(std::string_view tag) {
    std::string name;
    name.reserve(tag.size());
    // Read as unsigned so UTF-8 bytes (0x80 and above) pass unchanged and only ASCII controls and
    // 0x7f are replaced.
    for (unsigned char c : tag) {
        name += (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c);
    }
    if (name.size() > kLongestTagFileName) {
        std::size_t cut = kLongestTagFileName;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
        // The digest is of the original tag, so two long tags that share the same first 200
        // sanitized bytes still get different files.
        name = name.substr(0, cut) + "-" + sha256Hex(tag).substr(0, 12);
    }
    return "tag-" + name + ".html";
}

std::string tagPageHref(std::string_view tag) { return pageHref(tagPageFileName(tag)); }

const std::vector<std::string>& generatedPageFiles() {
    static const std::vector<std::string> files = {std::string(SiteFiles::index), std::string(SiteFiles::fullListing),
                                                   std::string(SiteFiles::notFound), std::string(SiteFiles::graph),
                                                   std::string(SiteFiles::tags)};
    return files;
}

std::vector<std::string> distinctNames(const std::vector<std::string>& natural, std::set<std::string> reserved) {
    std::vector<std::string> names(natural.size());
    // reserved was taken by value, so claiming names here never changes the caller's set.
    std::set<std::string>& taken = reserved;
    std::vector<std::size_t> renamed;
    // All natural names are claimed before any numbering: ["a.html","a.html","a-2.html"] gives
    // "a.html", "a-3.html", "a-2.html".
    for (std::size_t i = 0; i < natural.size(); ++i) {
        if (taken.insert(natural[i]).second) {
            names[i] = natural[i];
        } else {
            renamed.push_back(i);
        }
    }
    for (std::size_t i : renamed) {
        const std::string& name = natural[i];
        const std::size_t dot = name.rfind('.');
        // A leading dot is not an extension: ".png" becomes ".png-2", not "-2.png".
        const bool hasExtension = dot != std::string::npos && dot > 0;
        const std::string stem = hasExtension ? name.substr(0, dot) : name;
        const std::string extension = hasExtension ? name.substr(dot) : std::string();
        for (int n = 2;; ++n) {
            std::string candidate = stem + "-" + std::to_string(n) + extension;
            if (taken.insert(candidate).second) {
                names[i] = std::move(candidate);
                break;
            }
        }
    }
    return names;
}

TagPageNames::TagPageNames(const std::set<std::string>& tags) {
    std::vector<std::string> natural;
    natural.reserve(tags.size());
    for (const std::string& tag : tags) natural.push_back(tagPageFileName(tag));
    // Both loops walk the same std::set in the same order, so names[i] belongs to the i-th tag.
    std::vector<std::string> names = distinctNames(natural, {generatedPageFiles().begin(), generatedPageFiles().end()});
    files_.reserve(tags.size());
    std::size_t i = 0;
    for (const std::string& tag : tags) files_.emplace(tag, std::move(names[i++]));
}

std::string TagPageNames::fileName(std::string_view tag) const {
    auto found = files_.find(std::string(tag));
    // A tag with no page in this build gets its natural name, which distinctNames never checked.
    return found == files_.end() ? tagPageFileName(tag) : found->second;
}

std::string TagPageNames::href(std::string_view tag) const { return pageHref(fileName(tag)); }

std::set<std::string> TagPageNames::files() const {
    std::set<std::string> files;
    for (const auto& [tag, file] : files_) files.insert(file);
    return files;
}

PageNames::PageNames(const std::vector<std::string>& relativePaths, const std::set<std::string>& tagPageFiles) {
    std::set<std::string> taken(tagPageFiles);
    taken.insert(generatedPageFiles().begin(), generatedPageFiles().end());
    // The root index note's page is the home page.
    std::optional<std::size_t> rootIndex;
    // Only the first root index path gets "index.html"; another spelling such as "INDEX.md" also
    // maps to "index.html", finds it reserved, and becomes "index-2.html".
    for (std::size_t i = 0; i < relativePaths.size() && !rootIndex; ++i) {
        if (Note::isRootIndex(relativePaths[i])) rootIndex = i;
    }
    files_.reserve(relativePaths.size());
    if (rootIndex) files_.emplace(relativePaths[*rootIndex], "index.html");
    // Every other note, each path once, in vault order.
    std::vector<const std::string*> others;
    std::vector<std::string> natural;
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < relativePaths.size(); ++i) {
        // i == rootIndex holds only when rootIndex is set; seen stores views into relativePaths,
        // which outlive this loop.
        if (i == rootIndex || files_.contains(relativePaths[i]) || !seen.insert(relativePaths[i]).second) continue;
        others.push_back(&relativePaths[i]);
        natural.push_back(pageFileName(relativePaths[i]));
    }
    std::vector<std::string> names = distinctNames(natural, std::move(taken));
    for (std::size_t k = 0; k < others.size(); ++k) files_.emplace(*others[k], std::move(names[k]));
}

bool PageNames::contains(std::string_view relativePath) const { return files_.contains(std::string(relativePath)); }

const std::string& PageNames::fileName(std::string_view relativePath) const {
    // A static empty string, so the returned reference stays valid for unpublished paths.
    static const std::string none;
    auto found = files_.find(std::string(relativePath));
    return found == files_.end() ? none : found->second;
}

std::string PageNames::href(std::string_view relativePath, const std::optional<std::string>& heading) const {
    const std::string& file = fileName(relativePath);
    // An unpublished path gives "" rather than a bare "./".
    return file.empty() ? std::string() : pageHref(file, heading);
}

}  // namespace welmora::SiteBuilder
