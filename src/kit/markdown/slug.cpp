#include "kit/markdown/slug.hpp"

#include "kit/support/text.hpp"

namespace welmora {

std::string Slug::make(std::string_view text) {
    if (text::isASCII(text)) {
        // Most headings: the same steps byte by byte, without a lowercased copy.
        std::string out;
        out.reserve(text.size());
        bool hyphenWritten = false;
        for (char c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                out.push_back(c);
                hyphenWritten = false;
            } else if (!hyphenWritten && !out.empty()) {
                out.push_back('-');
                hyphenWritten = true;
            }
        }
        while (!out.empty() && out.back() == '-') out.pop_back();
        if (out.empty()) return "section";
        return out;
    }
    const std::string lower = text::lowercase(text);
    std::string out;
    out.reserve(lower.size());
    bool hyphenWritten = false;
    std::size_t pos = 0;
    while (pos < lower.size()) {
        const std::size_t start = pos;
        const char32_t c = text::decodeUTF8(lower, pos);
        if (text::isAlphanumeric(c)) {
            out.append(lower, start, pos - start);
            hyphenWritten = false;
        } else if (!hyphenWritten && !out.empty()) {
            out.push_back('-');
            hyphenWritten = true;
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    if (out.empty()) return "section";
    return out;
}

std::string HeadingSlugs::uniqueForSlug(const std::string& baseSlug) {
    auto [base, inserted] = used_.try_emplace(baseSlug, 0);
    if (inserted) return baseSlug;
    // The counter lives with the base, so repeats of one heading count on from where they left
    // off; an id some other heading already holds is passed over.
    while (true) {
        base->second += 1;
        std::string id = baseSlug + "-" + std::to_string(base->second);
        // Only an insertion can rehash (and move `base`), and it ends the loop.
        if (used_.try_emplace(id, 0).second) return id;
    }
}

}  // namespace welmora
