#include "kit/markdown/slug.hpp"

#include "kit/support/text.hpp"

namespace welmora {

namespace {

// Builds a slug: the letters and digits kept, each run of anything else one hyphen between them,
// none at the ends; "section" when nothing is left.
class SlugBuilder {
public:
    explicit SlugBuilder(std::size_t size) { out_.reserve(size); }
    void keep(std::string_view piece) {
        out_.append(piece);
        hyphenWritten_ = false;
    }
    void separate() {
        if (hyphenWritten_ || out_.empty()) return;
        out_.push_back('-');
        hyphenWritten_ = true;
    }
    std::string finish() && {
        while (!out_.empty() && out_.back() == '-') out_.pop_back();
        if (out_.empty()) return "section";
        return std::move(out_);
    }

private:
    std::string out_;
    bool hyphenWritten_ = false;
};

}  // namespace

std::string Slug::make(std::string_view text) {
    SlugBuilder slug(text.size());
    if (text::isASCII(text)) {
        // Most headings: the same steps byte by byte, without a lowercased copy.
        for (char c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug.keep(std::string_view(&c, 1));
            else slug.separate();
        }
        return std::move(slug).finish();
    }
    const std::string lower = text::lowercase(text);
    std::size_t pos = 0;
    while (pos < lower.size()) {
        const std::size_t start = pos;
        const char32_t c = text::decodeUTF8(lower, pos);
        if (text::isAlphanumeric(c)) slug.keep(std::string_view(lower).substr(start, pos - start));
        else slug.separate();
    }
    return std::move(slug).finish();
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
