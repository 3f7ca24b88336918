#include "kit/vault/mention_scanner.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/support/character_probe.hpp"
#include "kit/support/files.hpp"
#include "kit/support/regex.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/vault.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace welmora {

void to_json(nlohmann::json& json, const Mention& mention) {
    json = {{"targetPath", mention.targetPath}, {"name", mention.name}, {"count", mention.count}};
}

void from_json(const nlohmann::json& json, Mention& mention) {
    Mention out;
    json.at("targetPath").get_to(out.targetPath);
    json.at("name").get_to(out.name);
    json.at("count").get_to(out.count);
    mention = std::move(out);
}

namespace MentionScanner {

namespace {

// Fenced code between runs of three backquotes, inline code, wikilinks and embeds, Markdown
// links and images: in this order, so fence backquotes never pair up as inline code and
// wikilinks go before Markdown links.
const std::array<Regex, 4>& codeAndLinkPatterns() {
    static const std::array<Regex, 4> patterns{
        Regex("(?s)```.*?```"),
        Regex("`[^`]*`"),
        Regex(R"(\[\[[^\]]*\]\])"),
        Regex(R"(\[[^\]]*\]\([^)]*\))"),
    };
    return patterns;
}

// The text with every match of the four patterns replaced by one space, pattern after pattern;
// nothing when a search ran out of steps (a partial strip would expose code to the search).
std::optional<std::string> stripLinksAndCode(std::string_view input) {
    std::string textOut(input);
    for (const Regex& pattern : codeAndLinkPatterns()) {
        auto matches = pattern.findAllComplete(textOut);
        if (!matches) return std::nullopt;
        if (matches->empty()) continue;
        std::string next;
        next.reserve(textOut.size());
        std::size_t at = 0;
        for (const Regex::Match& m : *matches) {
            next.append(textOut, at, m.whole().begin - at);
            next += ' ';
            at = m.whole().end;
        }
        next.append(textOut, at, std::string::npos);
        textOut = std::move(next);
    }
    return textOut;
}

// Every character with a meaning in a pattern gets a backslash; ICU takes a backslash before
// any ASCII character other than a letter or digit as a literal.
std::string escapedPattern(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    for (char c : literal) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && !std::isalnum(u) && c != ' ') out += '\\';
        out += c;
    }
    return out;
}

// Names are compared lowercased, with canonically equivalent forms equal.
std::string lookupKey(std::string_view lowered) { return text::nfc(lowered); }

bool isWordCharacter(char32_t first) { return text::isAlphabetic(first) || text::hasNumericType(first); }

// Maximal runs of characters that are letters or numbers, judged by each character's first code point.
template <typename Visit>
void forEachWord(std::string_view s, Visit visit) {
    const text::CharacterProbe probe(s);
    std::size_t start = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t next = probe.next(pos);
        std::size_t p = pos;
        const bool word = isWordCharacter(text::decodeUTF8(s, p));
        if (word && start == std::string_view::npos) start = pos;
        if (!word && start != std::string_view::npos) {
            if (!visit(s.substr(start, pos - start))) return;
            start = std::string_view::npos;
        }
        pos = next;
    }
    if (start != std::string_view::npos) visit(s.substr(start));
}

std::string firstWord(std::string_view s) {
    std::string out;
    forEachWord(s, [&](std::string_view w) {
        out = std::string(w);
        return false;
    });
    return out;
}

struct Candidate {
    const Note* note = nullptr;
    std::string_view key;  // the name lowercased, as it goes into the pattern
    std::string_view first;
    std::size_t length = 0;  // of the key, in characters
    bool ambiguous = false;
};

}  // namespace

std::optional<NameTable::Entry> NameTable::entryFor(std::size_t position, const Note& note) {
    const std::string name = note.name();
    if (text::graphemeCount(name) < 3) return std::nullopt;
    std::string key = text::lowercase(name);
    std::string lookup = lookupKey(key);
    std::string first = firstWord(lookup);
    const std::size_t length = text::graphemeCount(key);
    return Entry{position, std::move(key), std::move(lookup), std::move(first), length};
}

NameTable::NameTable(const Vault& vault) : noteCount_(vault.notes().size()) {
    const std::vector<Note>& notes = vault.notes();
    entries_.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (std::optional<Entry> entry = entryFor(i, notes[i])) entries_.push_back(std::move(*entry));
    }
}

NameTable::NameTable(const NameTable& before, const Vault& beforeVault, const Vault& after) : noteCount_(after.notes().size()) {
    if (before.noteCount_ != beforeVault.notes().size()) {
        *this = NameTable(after);
        return;
    }
    // Each earlier position's entry, when it has one.
    std::vector<const Entry*> byPosition(before.noteCount_, nullptr);
    for (const Entry& entry : before.entries_) byPosition[entry.note] = &entry;
    const std::vector<Note>& notes = after.notes();
    const Note* const first = beforeVault.notes().data();
    entries_.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (const Note* known = beforeVault.note(notes[i].relativePath)) {
            if (const Entry* entry = byPosition[static_cast<std::size_t>(known - first)]) {
                entries_.push_back(*entry);
                entries_.back().note = i;
            }
        } else if (std::optional<Entry> entry = entryFor(i, notes[i])) {
            entries_.push_back(std::move(*entry));
        }
    }
}

std::vector<Mention> unlinkedMentions(const Note& note, const Vault& vault, const LinkIndex& linkIndex, const NameTable* names) {
    const auto content = files::tryReadTextFile(note.url);
    if (!content) return {};
    const auto searched = stripLinksAndCode(Frontmatter::split(*content).body);
    if (!searched) return {};

    std::optional<NameTable> made;
    if (names == nullptr || names->noteCount_ != vault.notes().size()) names = &made.emplace(vault);

    std::unordered_set<std::string> linked;
    for (const Wikilink& link : linkIndex.outgoingLinks(note)) {
        if (auto target = linkIndex.resolve(link.target, &note)) linked.insert(target->relativePath);
    }

    // Candidates by lookup key, in vault order; a key that two notes share is dropped.
    std::vector<Candidate> candidates;
    std::unordered_map<std::string_view, std::size_t> byKey;
    byKey.reserve(names->entries_.size());
    for (const NameTable::Entry& entry : names->entries_) {
        const Note& other = vault.notes()[entry.note];
        if (other.relativePath == note.relativePath || linked.contains(other.relativePath)) continue;
        auto [it, inserted] = byKey.emplace(entry.lookup, candidates.size());
        if (!inserted) {
            candidates[it->second].ambiguous = true;
            continue;
        }
        candidates.push_back(Candidate{&other, entry.key, entry.first, entry.length});
    }

    // Only names whose first word stands somewhere in the text as a word can match.
    const std::string loweredText = text::nfc(text::lowercase(*searched));
    std::unordered_set<std::string_view> words;
    forEachWord(loweredText, [&](std::string_view w) {
        words.emplace(w);
        return true;
    });
    std::vector<const Candidate*> kept;
    for (const Candidate& c : candidates) {
        if (c.ambiguous) continue;
        if (!c.first.empty() && words.contains(c.first)) kept.push_back(&c);
    }
    if (kept.empty()) return {};

    // One pass of one expression: longer names first, so a name wins over a shorter one it begins with.
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate* a, const Candidate* b) { return a->length > b->length; });
    std::string pattern = "\\b(";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) pattern += '|';
        pattern += escapedPattern(kept[i]->key);
    }
    pattern += ")\\b";
    std::optional<Regex> expression;
    try {
        expression.emplace(pattern, Regex::caseInsensitive);
    } catch (const RegexError&) {
        return {};
    }
    const auto matches = expression->findAllComplete(*searched);
    if (!matches) return {};

    std::map<std::string, Mention> counted;  // by relative path
    for (const Regex::Match& m : *matches) {
        if (m.whole().length() == 0) continue;
        auto it = byKey.find(lookupKey(text::lowercase(m.group(0, *searched))));
        if (it == byKey.end()) continue;
        const Candidate& c = candidates[it->second];
        if (c.ambiguous) continue;
        auto [entry, inserted] = counted.try_emplace(c.note->relativePath);
        if (inserted) entry->second = Mention{c.note->relativePath, c.note->name(), 0};
        ++entry->second.count;
    }

    std::vector<Mention> out;
    out.reserve(counted.size());
    for (auto& [path, mention] : counted) out.push_back(std::move(mention));
    std::stable_sort(out.begin(), out.end(), [](const Mention& a, const Mention& b) {
        if (a.count != b.count) return a.count > b.count;
        return text::nfc(a.targetPath) < text::nfc(b.targetPath);
    });
    return out;
}

Linked linkMentions(std::string_view name, std::string_view input) {
    const Linked unchanged{std::string(input), 0};

    std::vector<Regex::Span> protectedRanges;
    for (const Regex& pattern : codeAndLinkPatterns()) {
        auto matches = pattern.findAllComplete(input);
        if (!matches) return unchanged;  // never rewrite text whose code and links are not all known
        for (const Regex::Match& m : *matches) protectedRanges.push_back(m.whole());
    }

    std::optional<Regex> expression;
    try {
        expression.emplace("\\b" + escapedPattern(name) + "\\b", Regex::caseInsensitive);
    } catch (const RegexError&) {
        return unchanged;
    }
    const auto matches = expression->findAllComplete(input);
    if (!matches) return unchanged;

    std::vector<Regex::Span> keep;
    for (const Regex::Match& m : *matches) {
        const Regex::Span& span = m.whole();
        // An empty name matches nothing but positions; linking those would write "[[]]" everywhere.
        if (span.length() == 0) continue;
        const bool overlaps = std::any_of(protectedRanges.begin(), protectedRanges.end(), [&](const Regex::Span& p) {
            return span.begin < p.end && p.begin < span.end;
        });
        if (!overlaps) keep.push_back(span);
    }
    if (keep.empty()) return unchanged;

    std::vector<text::Replacement> links;
    links.reserve(keep.size());
    for (const Regex::Span& span : keep) {
        links.push_back({span.begin, span.end, "[[" + std::string(input.substr(span.begin, span.length())) + "]]"});
    }
    return Linked{text::splice(input, links), keep.size()};
}

}  // namespace MentionScanner

}  // namespace welmora
