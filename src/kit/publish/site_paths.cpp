#include "kit/publish/site_paths.hpp"

#include "kit/markdown/slug.hpp"
#include "kit/support/sha256.hpp"
#include "kit/vault/note.hpp"

#include <cstdio>

namespace welmora::SiteBuilder {

namespace {

constexpr std::size_t kLongestTagFileName = 200;

bool staysInSegment(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string percentEncodeSegment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (staysInSegment(c)) {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::string pageFileName(std::string_view relativePath) {
    if (Note::isRootIndex(relativePath)) return "index.html";
    std::string name(relativePath);
    const std::size_t slash = name.rfind('/');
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
    for (unsigned char c : tag) {
        name += (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c);
    }
    if (name.size() > kLongestTagFileName) {
        std::size_t cut = kLongestTagFileName;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
        name = name.substr(0, cut) + "-" + sha256Hex(tag).substr(0, 12);
    }
    return "tag-" + name + ".html";
}

std::string tagPageHref(std::string_view tag) { return pageHref(tagPageFileName(tag)); }

const std::vector<std::string>& generatedPageFiles() {
    static const std::vector<std::string> files = {"index.html", "all.html", "404.html", "graph.html", "tags.html"};
    return files;
}

PageNames::PageNames(const std::vector<std::string>& relativePaths, const std::set<std::string>& tagPageFiles) {
    std::set<std::string> taken(tagPageFiles);
    taken.insert(generatedPageFiles().begin(), generatedPageFiles().end());
    // The root index note's page is the home page.
    std::optional<std::size_t> rootIndex;
    for (std::size_t i = 0; i < relativePaths.size() && !rootIndex; ++i) {
        if (Note::isRootIndex(relativePaths[i])) rootIndex = i;
    }
    files_.reserve(relativePaths.size());
    if (rootIndex) files_.emplace(relativePaths[*rootIndex], "index.html");
    // Every other note keeps its natural name when it is free, the first in vault order winning;
    // the rest are numbered after that, so a numbered name never takes a natural one.
    std::vector<std::size_t> renamed;
    for (std::size_t i = 0; i < relativePaths.size(); ++i) {
        if (i == rootIndex || files_.contains(relativePaths[i])) continue;
        std::string name = pageFileName(relativePaths[i]);
        if (taken.insert(name).second) {
            files_.emplace(relativePaths[i], std::move(name));
        } else {
            renamed.push_back(i);
        }
    }
    for (std::size_t i : renamed) {
        const std::string name = pageFileName(relativePaths[i]);
        const std::string stem = name.substr(0, name.size() - std::string_view(".html").size());
        for (int n = 2;; ++n) {
            std::string candidate = stem + "-" + std::to_string(n) + ".html";
            if (taken.insert(candidate).second) {
                files_.emplace(relativePaths[i], std::move(candidate));
                break;
            }
        }
    }
}

bool PageNames::contains(std::string_view relativePath) const { return files_.contains(std::string(relativePath)); }

const std::string& PageNames::fileName(std::string_view relativePath) const {
    static const std::string none;
    auto found = files_.find(std::string(relativePath));
    return found == files_.end() ? none : found->second;
}

std::string PageNames::href(std::string_view relativePath, const std::optional<std::string>& heading) const {
    const std::string& file = fileName(relativePath);
    return file.empty() ? std::string() : pageHref(file, heading);
}

}  // namespace welmora::SiteBuilder
