#pragma once
// Regular expressions in ICU syntax (\b, \w, \s, lazy quantifiers, look-behind) over UTF-8 text.
// Matching runs on UTF-16 as ICU does; every span handed back is a byte range of the UTF-8 text,
// so callers can cut and splice the text they passed in. Each search has a step limit, so a
// pattern that backtracks badly on hostile input gives up instead of hanging.
#include "kit/support/error.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welmora {

// The pattern does not compile.
class RegexError : public Error {
public:
    using Error::Error;
};

class Regex {
public:
    enum Option : unsigned {
        none = 0,
        caseInsensitive = 1u << 0,
    };

    // A byte range of the searched text; `begin == npos` when the group took no part in the match.
    struct Span {
        static constexpr std::size_t npos = static_cast<std::size_t>(-1);
        std::size_t begin = npos;
        std::size_t end = npos;
        bool matched() const { return begin != npos; }
        std::size_t length() const { return matched() ? end - begin : 0; }
    };

    struct Match {
        std::vector<Span> groups;  // groups[0] is the whole match
        const Span& whole() const { return groups[0]; }
        // The text of group `i` (empty when it did not take part).
        std::string_view group(std::size_t i, std::string_view text) const;
    };

    // Throws RegexError when the pattern does not compile.
    explicit Regex(std::string_view pattern, unsigned options = none);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // Every match from left to right. A search that runs out of steps stops there and keeps the
    // matches found before.
    std::vector<Match> findAll(std::string_view text) const;
    // Every match from left to right, or nothing when a search ran out of steps or failed: for
    // callers that must not act on a partial list (text to protect, text to rewrite).
    std::optional<std::vector<Match>> findAllComplete(std::string_view text) const;
    // The first match at or after byte offset `from`.
    std::optional<Match> findFirst(std::string_view text, std::size_t from = 0) const;

    // Matcher steps a single search may take (ICU's time limit unit); 0 means unlimited.
    void setStepLimit(int limit) { stepLimit_ = limit; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int stepLimit_ = 20000;
    // `complete`, when given, is set to false when a search ended in an error (such as the step limit).
    std::vector<Match> search(std::string_view text, std::size_t from, bool firstOnly, bool* complete = nullptr) const;
};

}  // namespace welmora
