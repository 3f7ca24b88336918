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


}  // namespace

std::optional<NameTable::Entry> NameTable::entryFor(const Note& note) {
    const std::string name = note.name();
    if (text::graphemeCount(name) < 3) return std::nullopt;
    std::string key = text::lowercase(name);
    std::string lookup = lookupKey(key);
    std::string first = firstWord(lookup);
    const std::size_t length = text::graphemeCount(key);
    return Entry{note.relativePath, std::move(key), std::move(lookup), std::move(first), length};
}

NameTable::NameTable(const Vault& vault) : noteCount_(vault.notes().size()) {
    std::shared_ptr<Block> block;
    for (const Note& note : vault.notes()) {
        std::optional<Entry> entry = entryFor(note);
        if (!entry) continue;
        if (!block || block->size() == kBlock) {
            block = std::make_shared<Block>();
            block->reserve(kBlock);
            blocks_.push_back(block);
        }
        block->push_back(std::move(*entry));
    }
}

namespace {

// Where a note stands in a vault's order; a path the vault lacks stands after every note.
std::size_t positionIn(const Vault& vault, std::string_view path) {
    const Note* note = vault.note(path);
    return note ? static_cast<std::size_t>(note - vault.notes().data()) : vault.notes().size();
}

// The notes of one list that the other lacks, by path.
Vault::Change changeBetween(const Vault& before, const Vault& after) {
    Vault::Change change;
    for (const Note& note : before.notes())
        if (!after.note(note.relativePath)) change.removed.push_back(note.relativePath);
    for (const Note& note : after.notes())
        if (!before.note(note.relativePath)) change.added.push_back(note);
    return change;
}

}  // namespace

NameTable::NameTable(const NameTable& before, const Vault& beforeVault, const Vault& after)
    : NameTable(before, beforeVault, changeBetween(beforeVault, after), after) {}

NameTable::NameTable(const NameTable& before, const Vault& beforeVault, const Vault::Change& change, const Vault& after)
    : noteCount_(after.notes().size()) {
    const std::size_t touched = change.added.size() + change.removed.size();
    if (before.noteCount_ != beforeVault.notes().size() || (touched > 64 && touched > after.notes().size() / 4)) {
        *this = NameTable(after);
        return;
    }
    blocks_ = before.blocks_;
    // The blocks this table has copied, which it alone holds and may still change.
    std::vector<Block*> owned(blocks_.size(), nullptr);
    auto own = [&](std::size_t i) -> Block& {
        if (!owned[i]) {
            auto copy = std::make_shared<Block>(*blocks_[i]);
            owned[i] = copy.get();
            blocks_[i] = std::move(copy);
        }
        return *owned[i];
    };
    // The block where the entry of the note at `position` of `vault` stands or would stand: the
    // last whose first entry does not come after it. Every entry is one of `vault`'s notes.
    auto blockFor = [&](const Vault& vault, std::size_t position) {
        auto it = std::partition_point(blocks_.begin(), blocks_.end(), [&](const std::shared_ptr<const Block>& block) {
            return positionIn(vault, block->front().path) <= position;
        });
        return it == blocks_.begin() ? 0 : static_cast<std::size_t>(it - blocks_.begin()) - 1;
    };
    auto placeIn = [](const Block& block, const Vault& vault, std::size_t position) {
        return static_cast<std::size_t>(
            std::partition_point(block.begin(), block.end(),
                                 [&](const Entry& entry) { return positionIn(vault, entry.path) < position; }) -
            block.begin());
    };
    std::vector<std::string_view> paths(change.removed.begin(), change.removed.end());
    for (const Note& note : change.added) paths.push_back(note.relativePath);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    // Every touched path's entry goes, found by the earlier order; then each note the vault
    // holds now at a touched path comes, put in its place by the new order.
    for (std::string_view path : paths) {
        const Note* note = beforeVault.note(path);
        if (!note || blocks_.empty()) continue;
        const auto position = static_cast<std::size_t>(note - beforeVault.notes().data());
        const std::size_t i = blockFor(beforeVault, position);
        const std::size_t at = placeIn(*blocks_[i], beforeVault, position);
        if (at == blocks_[i]->size() || (*blocks_[i])[at].path != path) continue;
        Block& block = own(i);
        block.erase(block.begin() + static_cast<std::ptrdiff_t>(at));
        if (block.empty()) {
            blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
            owned.erase(owned.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (std::string_view path : paths) {
        const Note* note = after.note(path);
        if (!note) continue;
        std::optional<Entry> entry = entryFor(*note);
        if (!entry) continue;
        if (blocks_.empty()) {
            auto block = std::make_shared<Block>();
            block->push_back(std::move(*entry));
            owned.push_back(block.get());
            blocks_.push_back(std::move(block));
            continue;
        }
        const auto position = static_cast<std::size_t>(note - after.notes().data());
        Block& block = own(blockFor(after, position));
        block.insert(block.begin() + static_cast<std::ptrdiff_t>(placeIn(block, after, position)), std::move(*entry));
    }
    // A block grown past twice the size is cut into blocks of the usual size.
    if (std::any_of(blocks_.begin(), blocks_.end(), [](const auto& block) { return block->size() > 2 * kBlock; })) {
        std::vector<std::shared_ptr<const Block>> cut;
        for (auto& block : blocks_) {
            if (block->size() <= 2 * kBlock) {
                cut.push_back(std::move(block));
                continue;
            }
            for (std::size_t from = 0; from < block->size(); from += kBlock) {
                const std::size_t to = std::min(block->size(), from + kBlock);
                cut.push_back(std::make_shared<const Block>(block->begin() + static_cast<std::ptrdiff_t>(from),
                                                            block->begin() + static_cast<std::ptrdiff_t>(to)));
            }
        }
        blocks_ = std::move(cut);
    }
}

bool operator==(const NameTable& a, const NameTable& b) {
    if (a.noteCount_ != b.noteCount_) return false;
    std::vector<const NameTable::Entry*> left, right;
    for (const auto& block : a.blocks_)
        for (const auto& entry : *block) left.push_back(&entry);
    for (const auto& block : b.blocks_)
        for (const auto& entry : *block) right.push_back(&entry);
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      [](const NameTable::Entry* x, const NameTable::Entry* y) { return *x == *y; });
}

const NameTable::Lookups& NameTable::lookups() const {
    std::call_once(lazy_->once, [this] {
        Lookups& made = lazy_->lookups;
        for (const auto& block : blocks_)
            for (const Entry& entry : *block) made.entries.push_back(&entry);
        made.byLookup.reserve(made.entries.size());
        for (std::uint32_t place = 0; place < made.entries.size(); ++place) {
            const Entry& entry = *made.entries[place];
            auto [it, inserted] = made.byLookup.try_emplace(entry.lookup);
            it->second.push_back(place);
            if (inserted && !entry.first.empty()) made.byFirst[entry.first].push_back(entry.lookup);
        }
    });
    return lazy_->lookups;
}

void NameTable::prepare() const { lookups(); }

std::vector<Mention> unlinkedMentions(const Note& note, const Vault& vault, const LinkIndex& linkIndex, const NameTable* names) {
    const auto content = files::readTextFileIfReadable(note.url);
    if (!content) return {};
    const auto searched = stripLinksAndCode(Frontmatter::split(*content).body);
    if (!searched) return {};

    std::optional<NameTable> made;
    if (names == nullptr || names->noteCount_ != vault.notes().size()) names = &made.emplace(vault);
    const NameTable::Lookups& lookups = names->lookups();

    std::unordered_set<std::string> linked;
    for (const Wikilink& link : linkIndex.outgoingLinks(note)) {
        if (auto target = linkIndex.resolve(link.target, &note)) linked.insert(target->relativePath);
    }

    // The one note a lookup key names besides this note and the notes it links to, with its
    // place in vault order; nothing when there is none, or two or more (the key is ambiguous).
    struct Named {
        const NameTable::Entry* entry = nullptr;
        std::uint32_t place = 0;
    };
    auto namedBy = [&](std::string_view lookup) -> Named {
        auto it = lookups.byLookup.find(lookup);
        if (it == lookups.byLookup.end()) return {};
        Named found;
        for (std::uint32_t place : it->second) {
            const NameTable::Entry* entry = lookups.entries[place];
            if (entry->path == note.relativePath || linked.contains(entry->path)) continue;
            if (found.entry) return {};
            found = {entry, place};
        }
        return found;
    };

    // Only names whose first word stands somewhere in the text as a word can match.
    const std::string loweredText = text::nfc(text::lowercase(*searched));
    std::unordered_set<std::string_view> words;
    forEachWord(loweredText, [&](std::string_view w) {
        words.emplace(w);
        return true;
    });
    std::vector<Named> kept;
    for (std::string_view word : words) {
        auto it = lookups.byFirst.find(word);
        if (it == lookups.byFirst.end()) continue;
        for (std::string_view lookup : it->second)
            if (Named named = namedBy(lookup); named.entry) kept.push_back(named);
    }
    // The expression matches case-insensitively, by full case folding: a name matches only where
    // the folded text holds the folded name. Names it does not hold are left out of the
    // expression, which could never match them; on a large vault most names sharing a first
    // word with the text are such names, and compiling and running them is most of the search.
    if (!kept.empty()) {
        const std::string foldedText = text::caseFold(*searched);
        std::erase_if(kept, [&](const Named& named) {
            return foldedText.find(text::caseFold(named.entry->key)) == std::string::npos;
        });
    }
    if (kept.empty()) return {};

    // One pass of one expression: longer names first, so a name wins over a shorter one it
    // begins with; names of one length in vault order.
    std::sort(kept.begin(), kept.end(), [](const Named& a, const Named& b) {
        if (a.entry->length != b.entry->length) return a.entry->length > b.entry->length;
        return a.place < b.place;
    });
    std::string pattern = "\\b(";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) pattern += '|';
        pattern += escapedPattern(kept[i].entry->key);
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
        const Named named = namedBy(lookupKey(text::lowercase(m.group(0, *searched))));
        if (!named.entry) continue;
        const std::string& path = named.entry->path;
        auto [entry, inserted] = counted.try_emplace(path);
        if (inserted) entry->second = Mention{path, Note{{}, path}.name(), 0};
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
