/*
 * Renames wikilink and embed targets in one note's text, line by line. rename first rejects a new
 * target that would not read back as a plain link. It then walks the text by '\n', copying fenced
 * code blocks untouched and handing every other line to rewriteLine. rewriteLine finds each "[["
 * or "![[" outside backtick spans that has its own "]]". rewriteInner swaps only the text before
 * any '#' or '|', and each swap adds one to the result's count.
 */
#include "kit/markdown/link_rewriter.hpp"

#include "kit/markdown/wikilink.hpp"
#include "kit/support/character_probe.hpp"
#include "kit/support/text.hpp"

#include <optional>

namespace welmora::LinkRewriter {

namespace {

// Besides '\n' and '\r', this catches the vertical tab, the form feed and the UTF-8 forms of
// U+0085, U+2028 and U+2029, any of which would split the link across lines.
bool hasLineBreak(std::string_view s) {
    for (std::string_view brk : {"\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"}) {
        if (s.find(brk) != std::string_view::npos) return true;
    }
    return false;
}

// A target is written as "[[" target fragment alias "]]"; it must read back as a link to itself.
void checkNewTarget(std::string_view newTarget) {
    bool valid = !hasLineBreak(newTarget);
    if (valid) {
        // Round trip: the wrapped target must scan as exactly one wikilink, whose target is the
        // trimmed text and which has no heading, block id or alias. So anything the scanner reads
        // as a fragment, an alias or a second token fails here.
        const std::string probe = "[[" + std::string(newTarget) + "]]";
        const auto tokens = WikilinkScanner::scan(probe);
        const Wikilink* link = tokens.size() == 1 ? std::get_if<Wikilink>(&tokens.front()) : nullptr;
        valid = link != nullptr && link->target == text::trimView(newTarget) && !link->heading &&
                !link->blockRef && !link->alias;
    }
    if (!valid) throw InvalidLinkTargetError("invalid link target: " + std::string(newTarget));
}

// The new inner text of one link, or nothing when its target is not one of the old ones.
std::optional<std::string> rewriteInner(std::string_view inner, const std::set<std::string, std::less<>>& oldTargets,
                                        std::string_view newTarget) {
    // The alias starts at the first '|' the probe finds, and the fragment at the first '#' before
    // it; each keeps its mark. Only the text ahead of them is trimmed and lowercased as the key.
    // For example, "Old Note#Intro|see" with old target "old note" and new target "New" gives
    // "New#Intro|see".
    const text::CharacterProbe probe(inner);
    std::size_t targetEnd = inner.size();
    std::string_view aliasPart;
    if (const auto bar = probe.find('|'); bar != std::string_view::npos) {
        targetEnd = bar;
        aliasPart = inner.substr(bar);
    }
    std::string_view fragment;
    if (const auto hash = probe.find('#'); hash != std::string_view::npos && hash < targetEnd) {
        fragment = inner.substr(hash, targetEnd - hash);
        targetEnd = hash;
    }
    const std::string key = text::lowercase(text::trimView(inner.substr(0, targetEnd)));
    if (!oldTargets.contains(key)) return std::nullopt;
    std::string out;
    out.reserve(newTarget.size() + fragment.size() + aliasPart.size());
    out.append(newTarget).append(fragment).append(aliasPart);
    return out;
}

// Rewrites the links of one line outside code spans; adds the number of rewrites to `count`.
std::string rewriteLine(std::string_view line, const std::set<std::string, std::less<>>& oldTargets,
                        std::string_view newTarget, int& count) {
    if (line.find("[[") == std::string_view::npos) return std::string(line);
    const text::CharacterProbe probe(line);
    const std::size_t n = line.size();
    std::string out;
    out.reserve(n + newTarget.size());
    bool inCode = false;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t next = probe.next(i);
        if (probe.isCharacter(i, '`')) {
            inCode = !inCode;
        } else if (!inCode) {
            bool isEmbed = probe.hasCharacters(i, "![[");
            if (isEmbed || probe.hasCharacters(i, "[[")) {
                const std::size_t innerStart = i + (isEmbed ? 3 : 2);
                std::size_t closer = std::string_view::npos;
                // The closer is the first "]]" met before any new "[["; when a "[[" comes first,
                // this opener stays as text and the later one is tried in its turn.
                for (std::size_t j = innerStart; j + 1 < n; ++j) {
                    if (probe.hasCharacters(j, "]]")) {
                        closer = j;
                        break;
                    }
                    if (probe.hasCharacters(j, "[[")) break;
                }
                if (closer != std::string_view::npos) {
                    if (auto inner = rewriteInner(line.substr(innerStart, closer - innerStart), oldTargets, newTarget)) {
                        out.append(isEmbed ? "![[" : "[[").append(*inner).append("]]");
                        ++count;
                        i = closer + 2;
                        continue;
                    }
                }
            }
        }
        out.append(line, i, next - i);
        i = next;
    }
    return out;
}

bool beginsWithCharacters(std::string_view s, std::string_view chars) {
    return text::CharacterProbe(s).hasCharacters(0, chars);
}

}  // namespace

RenameResult rename(std::string_view content, const std::set<std::string, std::less<>>& oldTargets,
                    std::string_view newTarget) {
    checkNewTarget(newTarget);
    RenameResult result;
    result.content.reserve(content.size());
    std::string_view fenceMarker;  // empty outside a fence
    std::size_t lineStart = 0;
    while (true) {
        const std::size_t lineEnd = content.find('\n', lineStart);
        const std::string_view line =
            content.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
        const std::string_view trimmed = text::trimView(line);
        // Inside a fence each line is copied verbatim, and a line whose trimmed start repeats the
        // opening three marks closes it, so a fence left open keeps the rest of the text
        // untouched.
        if (!fenceMarker.empty()) {
            result.content.append(line);
            if (beginsWithCharacters(trimmed, fenceMarker)) fenceMarker = {};
        } else if (beginsWithCharacters(trimmed, "```") || beginsWithCharacters(trimmed, "~~~")) {
            fenceMarker = trimmed.substr(0, 3);
            result.content.append(line);
        } else {
            result.content.append(rewriteLine(line, oldTargets, newTarget, result.replacements));
        }
        // The '\n' is put back only between lines, so the text keeps its final newline if it had
        // one, and gains none if it did not.
        if (lineEnd == std::string_view::npos) break;
        result.content.push_back('\n');
        lineStart = lineEnd + 1;
    }
    return result;
}

}  // namespace welmora::LinkRewriter
