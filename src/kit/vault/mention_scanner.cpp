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

// The runs of a text: maximal runs of word characters and of other characters, as regular
// expressions tell them apart (\b falls where a run of one kind meets one of the other).
struct Run {
    std::size_t begin = 0;  // in bytes
    bool word = false;
};

std::vector<Run> runsOf(std::string_view s) {
    std::vector<Run> runs;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t at = pos;
        const bool word = text::isRegexWordCharacter(text::decodeUTF8(s, pos));
        if (runs.empty() || runs.back().word != word) runs.push_back({at, word});
    }
    return runs;
}

}  // namespace

std::optional<NameTable::Entry> NameTable::entryFor(const Note& note) {
    const std::string name = note.name();
    if (text::graphemeCount(name) < 3) return std::nullopt;
    return Entry{note.relativePath, lookupKey(text::lowercase(name))};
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
            if (!inserted) continue;
            made.longest = std::max(made.longest, entry.lookup.size());
            const std::string_view key = entry.lookup;
            const std::vector<Run> runs = runsOf(key);
            for (std::size_t i = 1; i < runs.size(); ++i) made.beginnings.insert(key.substr(0, runs[i].begin));
        }
    });
    return lazy_->lookups;
}

void NameTable::prepare() const { lookups(); }

std::vector<Mention> unlinkedMentions(const Note& note, const Vault& vault, const LinkIndex& linkIndex, const NameTable* names,
                                      std::stop_token stop) {
    const auto content = files::readTextFileIfReadable(note.url);
    if (!content || stop.stop_requested()) return {};
    const auto searched = stripLinksAndCode(Frontmatter::split(*content).body);
    if (!searched || stop.stop_requested()) return {};

    std::optional<NameTable> made;
    if (names == nullptr || names->noteCount_ != vault.notes().size()) names = &made.emplace(vault);
    const NameTable::Lookups& lookups = names->lookups();
    if (lookups.entries.empty()) return {};

    std::unordered_set<std::string> linked;
    for (const Wikilink& link : linkIndex.outgoingLinks(note)) {
        if (auto target = linkIndex.resolve(link.target, &note)) linked.insert(target->relativePath);
    }

    // The one note a lookup key names besides this note and the notes it links to; nothing when
    // there is none, or two or more (the key is ambiguous).
    auto namedBy = [&](std::string_view lookup) -> const NameTable::Entry* {
        auto it = lookups.byLookup.find(lookup);
        if (it == lookups.byLookup.end()) return nullptr;
        const NameTable::Entry* found = nullptr;
        for (std::uint32_t place : it->second) {
            const NameTable::Entry* entry = lookups.entries[place];
            if (entry->path == note.relativePath || linked.contains(entry->path)) continue;
            if (found) return nullptr;
            found = entry;
        }
        return found;
    };

    // One walk from left to right. A name can begin only where a run begins (at the very start,
    // only a run of word characters) and end only where one ends (at the very end, likewise);
    // from each such place the longest name the text holds there is taken, and the walk goes on
    // after it. The pieces tried from one place grow a run at a time for as long as they begin
    // some name, and never past the longest name.
    const std::string lowered = lookupKey(text::lowercase(*searched));
    const std::vector<Run> runs = runsOf(lowered);
    std::unordered_map<const NameTable::Entry*, std::size_t> counts;
    for (std::size_t i = 0; i < runs.size();) {
        if (i % 4096 == 0 && stop.stop_requested()) return {};
        if (i == 0 && !runs[0].word) {
            ++i;
            continue;
        }
        const std::size_t begin = runs[i].begin;
        const NameTable::Entry* best = nullptr;
        std::size_t after = i + 1;
        for (std::size_t j = i; j < runs.size(); ++j) {
            const std::size_t end = j + 1 < runs.size() ? runs[j + 1].begin : lowered.size();
            if (end - begin > lookups.longest) break;
            const std::string_view piece(lowered.data() + begin, end - begin);
            if (end < lowered.size() || runs[j].word) {
                if (const NameTable::Entry* named = namedBy(piece)) {
                    best = named;
                    after = j + 1;
                }
            }
            if (!lookups.beginnings.contains(piece)) break;
        }
        if (best) ++counts[best];
        i = best ? after : i + 1;
    }

    std::vector<Mention> out;
    out.reserve(counts.size());
    for (const auto& [entry, count] : counts) out.push_back(Mention{entry->path, Note{{}, entry->path}.name(), count});
    std::sort(out.begin(), out.end(), [](const Mention& a, const Mention& b) {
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
