#include "kit/publish/site_paths.hpp"

#include "kit/markdown/slug.hpp"
#include "kit/support/sha256.hpp"
#include "kit/support/text.hpp"

#include <cstdio>

namespace welmora::SiteBuilder {

namespace {

constexpr std::size_t kLongestTagFileName = 200;

bool staysInPath(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string percentEncodePath(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (staysInPath(c)) {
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
    if (text::asciiLower(relativePath) == "index.md") return "index.html";
    std::string name(relativePath);
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.erase(dot);
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return name + ".html";
}

std::string href(std::string_view relativePath, const std::optional<std::string>& heading) {
    std::string address = percentEncodePath(pageFileName(relativePath));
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

std::string tagPageHref(std::string_view tag) { return percentEncodePath(tagPageFileName(tag)); }

}  // namespace welmora::SiteBuilder
