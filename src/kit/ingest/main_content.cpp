/*
 * Cuts a web page's HTML down to its main content and gives lazily loaded images a usable source,
 * working on the HTML as text. tagTokens finds the opening and closing tokens of one tag name with
 * a regular expression. balance, firstBalanced, firstElement and removeElements pair those tokens
 * into whole elements. extractReadable tries candidates in a fixed order, with the tree-based
 * Readability scoring second. normalizeLazyImages rewrites each img tag through normalizeImageTag
 * and applies all rewrites in one splice.
 */
#include "kit/ingest/main_content.hpp"

#include "kit/ingest/readability.hpp"
#include "kit/support/regex.hpp"
#include "kit/support/text.hpp"

namespace welmora::WebIngest {

namespace {

// Compared strictly by user-perceived characters, so an article of exactly 400 falls through to
// the scoring step.
constexpr std::size_t kMinimumArticleLength = 400;

// Counts depth from the opening token at `index`, skipping self-closing tokens, and cuts from that
// token's "<" to the ">" of the token that brings the depth back to zero. Example: <div>, <div>,
// </div>, </div> give depths 1, 2, 1, 0, so the fourth token ends the element. If the tokens run
// out first, the result is nothing.
std::optional<std::string> balance(const std::vector<TagToken>& tokens, std::size_t index,
                                   std::string_view html) {
    int depth = 0;
    for (std::size_t k = index; k < tokens.size(); ++k) {
        const TagToken& token = tokens[k];
        if (token.selfClosing) continue;
        depth += token.isClose ? -1 : 1;
        if (depth == 0) {
            std::size_t begin = tokens[index].begin;
            return std::string(html.substr(begin, token.end - begin));
        }
    }
    return std::nullopt;
}

// The first opening token of `tag`, balanced.
std::optional<std::string> firstBalanced(std::string_view tag, std::string_view html) {
    auto tokens = tagTokens(tag, html);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].isClose || tokens[i].selfClosing) continue;
        return balance(tokens, i, html);
    }
    return std::nullopt;
}

// Nothing when there is no match, or when group 1 took no part in it.
std::optional<std::string> firstGroup(const Regex& pattern, std::string_view text) {
    auto match = pattern.findFirst(text);
    if (!match || !match->groups[1].matched()) return std::nullopt;
    return std::string(match->group(1, text));
}

// Keeps the tag as it is when its own src is a real address. Otherwise the address comes from
// data-src, then the first srcset URL, then the first data-srcset URL. Without any of these the
// tag is also kept.
std::string normalizeImageTag(std::string_view tag) {
    // The tag's own src attribute: "src" as a whole attribute name, not the end of data-src.
    static const Regex source(R"re((?<=[\s/])src\s*=\s*"([^"]*)")re", Regex::caseInsensitive);
    // Case-sensitive and anchored: an existing src attribute is overwritten only when written
    // exactly as lowercase src="…"; a placeholder written SRC="data:…" leaves the tag unchanged.
    static const Regex lowercaseSource(R"re(^src\s*=\s*"[^"]*"$)re");
    static const Regex dataSrc(R"re(data-src\s*=\s*"([^"]*)")re", Regex::caseInsensitive);
    static const Regex srcset(R"re(srcset\s*=\s*"([^"]*)")re", Regex::caseInsensitive);
    static const Regex dataSrcset(R"re(data-srcset\s*=\s*"([^"]*)")re", Regex::caseInsensitive);

    auto sourceMatch = source.findFirst(tag);
    if (sourceMatch && !text::startsWith(sourceMatch->group(1, tag), "data:")) return std::string(tag);

    std::optional<std::string> url = firstGroup(dataSrc, tag);
    if (!url) url = firstSrcsetURL(firstGroup(srcset, tag));
    if (!url) url = firstSrcsetURL(firstGroup(dataSrcset, tag));
    if (!url) return std::string(tag);

    std::string replacement = "src=\"" + *url + "\"";
    if (sourceMatch) {
        const Regex::Span& attribute = sourceMatch->whole();
        if (!lowercaseSource.findFirst(tag.substr(attribute.begin, attribute.length()))) return std::string(tag);
        std::string out(tag);
        out.replace(attribute.begin, attribute.length(), replacement);
        return out;
    }
    // The image pattern guarantees the tag starts with "<img", its first four bytes. Example: <img
    // data-src="a.png"> becomes <img src="a.png" data-src="a.png">.
    return "<img " + replacement + std::string(tag.substr(4));
}

}  // namespace

// The patterns below that run over a whole page read a tag's inside as [^<>]*, never [^>]*: a
// tag ends at the next "<" as well, so a page full of "<" without ">" is read in one pass
// instead of once more from every "<".

std::vector<TagToken> tagTokens(std::string_view tag, std::string_view html) {
    std::vector<TagToken> tokens;
    // Group 2 is "/" only when it stands right before ">", because the lazy run leaves it to the
    // group. The \b after the name keeps "a" from matching "<abbr".
    Regex pattern("<(/?)" + std::string(tag) + R"(\b[^<>]*?(/?)>)", Regex::caseInsensitive);
    for (const auto& m : pattern.findAll(html)) {
        tokens.push_back({m.whole().begin, m.whole().end, m.group(1, html) == "/", m.group(2, html) == "/"});
    }
    return tokens;
}

// Takes the first non-empty comma-separated piece, trims spaces and tabs, and keeps the text up to
// the first space. Example: ",a.jpg 1x, b.jpg 2x" gives "a.jpg". A first piece made only of blanks
// gives nothing.
std::optional<std::string> firstSrcsetURL(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view rest = *value;
    std::string_view piece;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        std::string_view candidate = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!candidate.empty()) {
            piece = candidate;
            break;
        }
    }
    std::size_t first = piece.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    piece = piece.substr(first);
    piece = piece.substr(0, piece.find_last_not_of(" \t") + 1);
    std::string_view word = piece.substr(0, piece.find(' '));
    if (word.empty()) return std::nullopt;
    return std::string(word);
}

// A pattern that does not compile gives nothing. Tokens that start before the match are skipped,
// so the element returned is the first one of that name opened at or after the match.
std::optional<std::string> firstElement(std::string_view matchingOpen, std::string_view html) {
    std::optional<Regex::Match> match;
    std::string tag;
    try {
        Regex pattern(matchingOpen, Regex::caseInsensitive);
        match = pattern.findFirst(html);
    } catch (const RegexError&) {
        return std::nullopt;
    }
    if (!match || match->groups.size() < 2 || !match->groups[1].matched()) return std::nullopt;
    tag = std::string(match->group(1, html));
    auto tokens = tagTokens(tag, html);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].isClose || tokens[i].selfClosing || tokens[i].begin < match->whole().begin) continue;
        return balance(tokens, i, html);
    }
    return std::nullopt;
}

std::string removeElements(std::string_view tag, std::string_view html) {
    auto tokens = tagTokens(tag, html);
    // Each opening token's closing token, found for all of them in one pass with a stack (the
    // closing token that brings the depth counted from an opening token back to zero is the one
    // that pops it), so a page of unclosed tags costs no more than a page of closed ones.
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> closing(tokens.size(), none);
    std::vector<std::size_t> open;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (tokens[k].selfClosing) continue;
        if (!tokens[k].isClose) {
            open.push_back(k);
        } else if (!open.empty()) {
            closing[open.back()] = k;
            open.pop_back();
        }
    }
    // The outermost balanced elements, left to right; an unclosed opening token stays.
    std::vector<text::Replacement> ranges;
    // Jumping past an element's closing token keeps elements nested inside it from being added as
    // ranges of their own.
    std::size_t i = 0;
    while (i < tokens.size()) {
        if (closing[i] == none) {
            ++i;
            continue;
        }
        ranges.push_back({tokens[i].begin, tokens[closing[i]].end, {}});
        i = closing[i] + 1;
    }
    return text::splice(html, ranges);
}

std::string extractReadable(std::string_view html) {
    if (auto article = firstBalanced("article", html);
        article && text::graphemeCount(*article) > kMinimumArticleLength) {
        return *article;
    }
    if (auto scored = Readability::extractArticleHTML(html);
        scored && text::graphemeCount(*scored) > kMinimumArticleLength) {
        return *scored;
    }
    // These fallbacks carry no length check, so a short main element is still taken.
    if (auto main = firstBalanced("main", html)) return *main;
    if (auto element = firstElement(R"re(<(\w+)\b[^<>]*\brole\s*=\s*"main")re", html)) return *element;
    if (auto element = firstElement(R"re(<(\w+)\b[^<>]*\bid\s*=\s*"(?:content|mw-content-text|main)")re", html)) {
        return *element;
    }
    std::string page(html);
    // Each pass tokenizes the page left by the one before it.
    for (const char* tag : {"nav", "header", "footer", "aside"}) page = removeElements(tag, page);
    return page;
}

std::string normalizeLazyImages(std::string_view html) {
    static const Regex image(R"(<img\b[^<>]*>)", Regex::caseInsensitive);
    auto matches = image.findAll(html);
    std::vector<text::Replacement> replacements;
    // Every img tag gets a replacement, including an unchanged copy of itself, in the order the
    // tags appear.
    for (const auto& m : matches) {
        const Regex::Span& span = m.whole();
        replacements.push_back({span.begin, span.end, normalizeImageTag(html.substr(span.begin, span.length()))});
    }
    return text::splice(html, replacements);
}

}  // namespace welmora::WebIngest
