/*
 * Finds wikilinks, "[[...]]" and embeds "![[...]]", in text. All bracket and separator tests go
 * through a CharacterProbe rather than raw byte comparison. findLink is the one search that every
 * scanner entry point shares. readInner splits the text between the brackets into target, heading,
 * block id and alias as views, and linkOf copies those views into an owning Wikilink. scan steps
 * next() through the input and emits the literal text between links as separate pieces.
 */
#include "kit/markdown/wikilink.hpp"

#include "kit/support/character_probe.hpp"
#include "kit/support/text.hpp"

#include <cstring>
#include <functional>

namespace welmora {

std::string Wikilink::displayText() const { return std::string(wikilinkShownText(target, heading, blockRef, alias)); }

// The extension is taken after the last "/" and then after the last ".". For example,
// "a/b.c/img.PNG" gives "png" and is an image, while "notes/readme" has no extension and is not.
bool Wikilink::embedsImage() const {
    if (!isEmbed) return false;
    std::string_view name = target;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    return imageExtensions().contains(text::lowercase(name.substr(dot + 1)));
}

const std::set<std::string, std::less<>>& Wikilink::imageExtensions() {
    // The comparator std::less<> allows lookups without building a key string of the same type.
    // The set is built once, on first use.
    static const std::set<std::string, std::less<>> extensions = {"png",  "jpg",  "jpeg", "gif", "svg",
                                                                   "webp", "bmp", "heic", "avif"};
    return extensions;
}

namespace {

// The parts of a link as they stand in its text (views into it).
struct InnerParts {
    std::string_view target;
    std::optional<std::string_view> heading;
    std::optional<std::string_view> blockRef;
    std::optional<std::string_view> alias;
};

// Reads the text between a link's brackets; nothing when it makes no link.
std::optional<InnerParts> readInner(std::string_view inner) {
    // Inner text that is blank after trimming makes no link.
    const std::string_view trimmed = text::trimView(inner);
    if (trimmed.empty()) return std::nullopt;

    InnerParts parts;
    const text::CharacterProbe probe(trimmed);
    std::string_view rest = trimmed;
    // The first "|" splits off the alias, so a "#" inside the alias is never read as a heading.
    // For example, "Note#^abc|Shown" gives target "Note", block id "abc" and alias "Shown".
    if (const auto bar = probe.find('|'); bar != std::string_view::npos) {
        parts.alias = text::trimView(trimmed.substr(bar + 1));
        rest = text::trimView(trimmed.substr(0, bar));
    }
    // `rest` is a prefix of `trimmed` (trimming only moves its end), so the probe still applies.
    const std::size_t restOffset = static_cast<std::size_t>(rest.data() - trimmed.data());
    const auto hash = probe.find('#', restOffset);
    // Only a "#" before the end of `rest` counts. One found in the alias part lies beyond that end
    // and is ignored.
    if (hash != std::string_view::npos && hash < restOffset + rest.size()) {
        const std::size_t split = hash - restOffset;
        parts.target = text::trimView(rest.substr(0, split));
        const std::string_view fragment = text::trimView(rest.substr(split + 1));
        const std::size_t fragmentOffset = static_cast<std::size_t>(fragment.data() - trimmed.data());
        // A fragment starting with "^" is a block id without the "^". An empty fragment, as in
        // "Note#", leaves both the heading and the block id unset.
        if (!fragment.empty() && probe.isCharacter(fragmentOffset, '^')) {
            parts.blockRef = fragment.substr(1);
        } else if (!fragment.empty()) {
            parts.heading = fragment;
        }
    } else {
        parts.target = rest;
    }

    // A link needs a target, a heading or a block id. For example, "[[|x]]" and "[[#]]" make no
    // link.
    if (!parts.heading && !parts.blockRef && parts.target.empty()) return std::nullopt;
    return parts;
}

Wikilink linkOf(const InnerParts& parts, bool isEmbed, std::string_view raw) {
    Wikilink link;
    link.target = std::string(parts.target);
    if (parts.heading) link.heading = std::string(*parts.heading);
    if (parts.blockRef) link.blockRef = std::string(*parts.blockRef);
    if (parts.alias) link.alias = std::string(*parts.alias);
    link.isEmbed = isEmbed;
    link.raw = std::string(raw);
    return link;
}

// The first link from `from`: where it is and its parts, without making its strings.
struct Found {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool isEmbed = false;
    InnerParts parts;
};

std::optional<Found> findLink(const text::CharacterProbe& probe, std::size_t from) {
    const std::string_view input = probe.text();
    const std::size_t n = input.size();
    std::size_t i = from;
    // The search needs at least two bytes left, for the shortest opener "[[".
    while (i + 1 < n) {
        // Every opener holds "[["; jump to the next "[" and look at what starts at or before it.
        const void* hit = std::memchr(input.data() + i, '[', n - i);
        if (hit == nullptr) break;
        const std::size_t bracket = static_cast<std::size_t>(static_cast<const char*>(hit) - input.data());
        std::size_t start;
        bool isEmbed;
        // An embed's "!" must lie at or after `i`, so a match never begins before `from`.
        if (bracket > i && probe.hasCharacters(bracket - 1, "![[")) {
            start = bracket - 1;
            isEmbed = true;
        } else if (probe.hasCharacters(bracket, "[[")) {
            start = bracket;
            isEmbed = false;
        } else {
            i = bracket + 1;
            continue;
        }

        const std::size_t innerStart = start + (isEmbed ? 3 : 2);
        std::size_t closer = std::string_view::npos;
        // The search for the closer stops at a nested "[[". With "[[a [[b]]", the outer opener
        // finds no closer, and the rescan from start+1 then finds "[[b]]".
        for (std::size_t j = innerStart; j + 1 < n; ++j) {
            const char c = input[j];
            if (c != ']' && c != '[') continue;
            if (probe.hasCharacters(j, "]]")) {
                closer = j;
                break;
            }
            if (probe.hasCharacters(j, "[[")) break;
        }
        if (closer == std::string_view::npos) {
            // A failed opener moves the search on by only one byte, so an opener starting inside
            // it is still tried.
            i = start + 1;
            continue;
        }
        std::optional<InnerParts> parts = readInner(input.substr(innerStart, closer - innerStart));
        if (!parts) {
            i = start + 1;
            continue;
        }
        // end is one past the closing "]]", so [begin, end) covers the whole link with its "!".
        return Found{start, closer + 2, isEmbed, *parts};
    }
    return std::nullopt;
}

}  // namespace

std::optional<WikilinkScanner::Span> WikilinkScanner::nextSpan(const text::CharacterProbe& probe, std::size_t from) {
    const std::optional<Found> found = findLink(probe, from);
    if (!found) return std::nullopt;
    return Span{found->begin, found->end, found->isEmbed};
}

std::optional<WikilinkScanner::Parts> WikilinkScanner::nextParts(const text::CharacterProbe& probe, std::size_t from) {
    const std::optional<Found> found = findLink(probe, from);
    if (!found) return std::nullopt;
    return Parts{found->begin, found->end, found->isEmbed, found->parts.target, found->parts.heading, found->parts.blockRef, found->parts.alias};
}

std::optional<WikilinkScanner::Parts> WikilinkScanner::partsOfWholeLink(std::string_view raw) {
    // A whole link opens at its first byte: with "![[" an embed, else with "[[".
    const bool isEmbed = !raw.empty() && raw.front() == '!';
    const std::size_t innerStart = isEmbed ? 3 : 2;
    // Too short to hold both brackets; "[[]]" passes this check but then fails in readInner as
    // blank.
    if (raw.size() < innerStart + 2) return std::nullopt;
    const std::optional<InnerParts> parts = readInner(raw.substr(innerStart, raw.size() - 2 - innerStart));
    if (!parts) return std::nullopt;
    return Parts{0, raw.size(), isEmbed, parts->target, parts->heading, parts->blockRef, parts->alias};
}

std::string_view WikilinkScanner::Parts::displayText() const { return wikilinkShownText(target, heading, blockRef, alias); }

std::optional<WikilinkScanner::Match> WikilinkScanner::next(const text::CharacterProbe& probe, std::size_t from) {
    const std::optional<Found> found = findLink(probe, from);
    if (!found) return std::nullopt;
    const std::string_view raw = probe.text().substr(found->begin, found->end - found->begin);
    return Match{found->begin, found->end, linkOf(found->parts, found->isEmbed, raw)};
}

std::vector<InlineToken> WikilinkScanner::scan(std::string_view input) {
    std::vector<InlineToken> tokens;
    const std::size_t n = input.size();
    std::size_t pending = 0;  // start of the literal not yet emitted
    // Most texts hold no "[[" and are one literal piece.
    if (input.find("[[") != std::string_view::npos) {
        const text::CharacterProbe probe(input);
        // Each search starts at the end of the previous link, so links never overlap, and the text
        // between them becomes literal pieces.
        while (std::optional<Match> found = next(probe, pending)) {
            if (found->begin > pending) tokens.emplace_back(std::string(input.substr(pending, found->begin - pending)));
            tokens.emplace_back(std::move(found->link));
            pending = found->end;
        }
    }
    if (pending < n) tokens.emplace_back(std::string(input.substr(pending)));
    return tokens;
}

}  // namespace welmora
