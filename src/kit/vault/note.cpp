#include "kit/vault/note.hpp"

#include "kit/support/hashing.hpp"
#include "kit/support/text.hpp"

#include <algorithm>
#include <functional>

namespace welmora {

namespace {

// The last "/"-separated component of a path.
std::string_view lastPathComponent(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of a file name: the text after its last ".", none when the dot leads the name.
std::string_view extensionOf(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace

std::string Note::name() const {
    std::string_view last = lastPathComponent(relativePath);
    std::string_view ext = extensionOf(last);
    if (!ext.empty()) last.remove_suffix(ext.size() + 1);
    return std::string(last);
}

std::string Note::folder() const {
    auto slash = relativePath.rfind('/');
    return slash == std::string::npos ? std::string() : relativePath.substr(0, slash);
}

const std::set<std::string, std::less<>>& Note::markdownExtensions() {
    static const std::set<std::string, std::less<>> extensions{"md", "markdown", "mdown", "mkd"};
    return extensions;
}

bool Note::isMarkdownPath(std::string_view path) {
    std::string_view ext = extensionOf(lastPathComponent(path));
    if (ext.empty()) return false;
    bool ascii = std::all_of(ext.begin(), ext.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return markdownExtensions().contains(ascii ? text::asciiLower(ext) : text::lowercase(ext));
}

bool Note::isRootIndex(std::string_view relativePath) {
    // Only ASCII letters have a case here: no other character lowercases to one of these.
    constexpr std::string_view kRootIndex = "index.md";
    return relativePath.size() == kRootIndex.size() &&
           std::equal(relativePath.begin(), relativePath.end(), kRootIndex.begin(), [](char c, char expected) {
               return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == expected;
           });
}

}  // namespace welmora

// Paths compare by their components ("/v//a.md" equals "/v/a.md"), so the URL is hashed the same way.
std::size_t std::hash<welmora::Note>::operator()(const welmora::Note& n) const noexcept {
    std::size_t h = std::filesystem::hash_value(n.url);
    welmora::hashing::combine(h, std::hash<std::string>{}(n.relativePath));
    return h;
}
