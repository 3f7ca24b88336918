// Which note a link names and which notes link to a note: parsing, resolving and keeping the
// links. The note list and the tables that map names and paths to notes are link_index_notes.cpp's.
#include "kit/vault/link_index.hpp"

#include "kit/markdown/body_parsing.hpp"
#include "kit/markdown/parser.hpp"
#include "kit/markdown/smart_typography.hpp"
#include "kit/support/hashing.hpp"
#include "kit/support/parallel.hpp"
#include "kit/support/room.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"
#include "kit/markdown/link_extraction.hpp"
#include "kit/vault/vault.hpp"

#include <algorithm>
#include <future>
#include <iterator>
#include <limits>
#include <ranges>
#include <unordered_set>

namespace welmora {

namespace fs = std::filesystem;

namespace {

// The text after the last "/" that is not at the very end.
std::string_view lastComponent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct TargetAndTextHash {
    std::size_t operator()(const std::pair<std::size_t, std::string_view>& p) const noexcept {
        std::size_t h = std::hash<std::string_view>{}(p.second);
        hashing::combine(h, p.first);
        return h;
    }
};

// Whether the link scans back, from its raw text alone, as the very link: text outside it
// never shapes it in the usual case, but a link for which it might is kept parsed.
bool comesBackWhole(const Wikilink& link) {
    const std::string_view raw(link.raw);
    const std::optional<WikilinkScanner::Parts> again = WikilinkScanner::nextParts(text::CharacterProbe(raw), 0);
    const auto same = [](const std::optional<std::string_view>& part, const std::optional<std::string>& kept) {
        return part.has_value() == kept.has_value() && (!part || *part == *kept);
    };
    return again && again->begin == 0 && again->end == raw.size() && again->isEmbed == link.isEmbed && again->target == link.target &&
           same(again->heading, link.heading) && same(again->blockRef, link.blockRef) && same(again->alias, link.alias);
}

}  // namespace

LinkIndex::StoredLinks::StoredLinks(std::vector<Wikilink> links) {
    for (const Wikilink& link : links) raw_ += link.raw;
    if (raw_.size() > std::numeric_limits<std::uint32_t>::max()) {
        raw_.clear();
        parsed_ = std::move(links);
        return;
    }
    ends_.reserve(links.size());
    std::uint32_t end = 0;
    for (const Wikilink& link : links) {
        if (!comesBackWhole(link)) {
            raw_.clear();
            ends_.clear();
            parsed_ = std::move(links);
            parsed_.shrink_to_fit();
            return;
        }
        end += static_cast<std::uint32_t>(link.raw.size());
        ends_.push_back(end);
    }
    raw_.shrink_to_fit();
}

void LinkIndex::StoredLinks::Builder::add(Wikilink&& link) {
    if (keepsParsed_) {
        parsed_.push_back(std::move(link));
        return;
    }
    const std::size_t begin = raw_.size();
    if (begin + link.raw.size() > std::numeric_limits<std::uint32_t>::max()) {
        keepParsed();
        parsed_.push_back(std::move(link));
        return;
    }
    // As in StoredLinks(links): the link must come back whole from its raw text alone.
    if (!comesBackWhole(link)) {
        keepParsed();
        parsed_.push_back(std::move(link));
        return;
    }
    raw_ += link.raw;
    ends_.push_back(static_cast<std::uint32_t>(raw_.size()));
}

void LinkIndex::StoredLinks::Builder::keepParsed() {
    std::uint32_t begin = 0;
    parsed_.reserve(ends_.size());
    for (std::uint32_t end : ends_) {
        const std::string_view raw = std::string_view(raw_).substr(begin, end - begin);
        parsed_.push_back(std::move(WikilinkScanner::next(text::CharacterProbe(raw), 0)->link));
        begin = end;
    }
    raw_ = std::string();
    ends_ = std::vector<std::uint32_t>();
    keepsParsed_ = true;
}

LinkIndex::StoredLinks LinkIndex::StoredLinks::Builder::finish() && {
    StoredLinks links;
    if (keepsParsed_) {
        links.parsed_ = std::move(parsed_);
        links.parsed_.shrink_to_fit();
    } else {
        links.raw_ = std::move(raw_);
        links.raw_.shrink_to_fit();
        links.ends_ = std::move(ends_);
        links.ends_.shrink_to_fit();
    }
    return links;
}

std::optional<LinkIndex::StoredLinks> LinkIndex::StoredLinks::restore(std::string raw, std::vector<std::uint32_t> ends,
                                                                      std::vector<Wikilink> parsed) {
    // Either form alone, and the ends rising to the text's end exactly.
    if (!ends.empty() && !parsed.empty()) return std::nullopt;
    if (ends.empty() != raw.empty()) return std::nullopt;
    std::uint32_t previous = 0;
    for (std::uint32_t end : ends) {
        if (end <= previous) return std::nullopt;
        previous = end;
    }
    if (previous != raw.size()) return std::nullopt;
    // What links() takes for granted, checked as the constructor checks what it keeps: the text
    // is UTF-8, as a note's is, and each piece scans back as one whole link from its raw text
    // alone. A kept file that passed its checksum may still have been written by a faulty build
    // or by hand; such a piece is refused here rather than read as a link that is not there.
    if (!text::isValidUTF8(raw)) return std::nullopt;
    std::uint32_t begin = 0;
    for (std::uint32_t end : ends) {
        const std::string_view piece = std::string_view(raw).substr(begin, end - begin);
        std::optional<WikilinkScanner::Match> again = WikilinkScanner::next(text::CharacterProbe(piece), 0);
        if (!again || again->begin != 0 || again->end != piece.size()) return std::nullopt;
        begin = end;
    }
    // Links kept parsed hold texts of a note, UTF-8 as well.
    for (const Wikilink& link : parsed) {
        const auto utf8 = [](const std::optional<std::string>& part) { return !part || text::isValidUTF8(*part); };
        if (!text::isValidUTF8(link.target) || !text::isValidUTF8(link.raw) || !utf8(link.heading) || !utf8(link.blockRef) || !utf8(link.alias)) {
            return std::nullopt;
        }
    }
    StoredLinks links;
    links.raw_ = std::move(raw);
    links.ends_ = std::move(ends);
    links.parsed_ = std::move(parsed);
    return links;
}

std::vector<Wikilink> LinkIndex::StoredLinks::links() const {
    if (ends_.empty()) return parsed_;
    std::vector<Wikilink> links;
    links.reserve(ends_.size());
    forEach([&](const Wikilink& link) { links.push_back(link); });
    return links;
}

void LinkIndex::rebuild(const Vault& vault) { rebuild(VaultSnapshot::read(vault)); }

void LinkIndex::rebuild(const VaultSnapshot& snapshot) {
    const auto& entries = snapshot.notes;
    std::vector<Note> notes;
    notes.reserve(entries.size());
    for (const NoteText& entry : entries) notes.push_back(entry.note);

    // Each work item reads only its own note and writes only its own slot.
    std::vector<std::optional<Parsed>> slots(entries.size());
    parallelFor(entries.size(), [&](std::size_t i) {
        if (entries[i].content) slots[i] = parse(entries[i]);
    });
    rebuild(snapshot.root, notes, std::move(slots));
}

std::optional<LinkIndex::Parsed> LinkIndex::parsedOf(const std::string& relativePath) const {
    auto links = outgoing_.find(relativePath);
    if (links == outgoing_.end()) return std::nullopt;
    auto targets = markdownTargets_.find(relativePath);
    return Parsed{links->second, targets == markdownTargets_.end() ? std::vector<std::string>() : targets->second};
}

void LinkIndex::rebuild(const std::filesystem::path& root, const std::vector<Note>& notes, std::vector<std::optional<Parsed>> slots) {
    rootPath_ = root;
    outgoing_.clear();
    markdownTargets_.clear();
    setNotes(notes);
    slots.resize(notes.size());
    outgoing_.reserve(notes.size());
    markdownTargets_.reserve(notes.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) continue;
        outgoing_.insert_or_assign(notes_[i].relativePath, std::move(slots[i]->wikilinks));
        if (!slots[i]->markdownTargets.empty())
            markdownTargets_.insert_or_assign(notes_[i].relativePath, std::move(slots[i]->markdownTargets));
    }
    resolveAll();
}

std::optional<std::vector<LinkIndex::Resolution>> LinkIndex::resolutions(const std::vector<Note>& notes) const {
    if (notes.size() != noteCount_) return std::nullopt;
    std::vector<std::size_t> ids(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        ids[i] = idOf(notes[i].relativePath);
        if (ids[i] == kNone || places_[ids[i]] != i) return std::nullopt;
    }
    std::vector<Resolution> kept(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        auto list = backlinkMap_.find(notes[i].relativePath);
        if (list == backlinkMap_.end()) continue;
        kept[i].backlinks.reserve(list->second.size());
        for (const StoredBacklink& link : list->second) kept[i].backlinks.emplace_back(places_[link.source], link.displayText);
    }
    for (const auto& [key, sources] : sourcesByKey_)
        for (std::uint32_t source : sources) kept[places_[source]].lookupKeys.push_back(key);
    for (Resolution& note : kept) std::sort(note.lookupKeys.begin(), note.lookupKeys.end());
    return kept;
}

bool LinkIndex::restore(const std::filesystem::path& root, std::vector<Note> notes, std::vector<std::optional<Parsed>> parsed,
                        std::vector<Resolution> kept, const KeptTargets* targets) {
    auto fitsKept = [&] {
        if (kept.size() != notes.size()) return false;
        for (const Resolution& note : kept)
            for (const auto& [source, _] : note.backlinks)
                if (source >= notes.size()) return false;
        return true;
    };
    if (!fitsKept() || (targets != nullptr && !fits(*targets, notes.size()))) {
        *this = LinkIndex();
        return false;
    }
    rootPath_ = root;
    outgoing_.clear();
    markdownTargets_.clear();
    backlinkMap_.clear();
    sourcesByKey_.clear();
    notes_ = std::move(notes);
    // Room for the notes later updates add, made now: the parts below read the list at once.
    keepRoom(notes_);
    parsed.resize(notes_.size());
    // Three parts that share nothing but the note list, made at once: the notes' lookup tables,
    // the notes' links and the links into them (by path), and the notes whose links look up
    // each key. Each note's id is its position in the list, as the kept sources are written.
    auto keying = std::async(std::launch::async, [&] {
        std::size_t allKeys = 0;
        for (const Resolution& note : kept) allKeys += note.lookupKeys.size();
        sourcesByKey_.reserve(allKeys / 2);
        for (std::size_t i = 0; i < kept.size(); ++i)
            for (std::uint64_t key : kept[i].lookupKeys) sourcesByKey_[key].push_back(static_cast<std::uint32_t>(i));
    });
    auto linking = std::async(std::launch::async, [&] {
        outgoing_.reserve(notes_.size());
        markdownTargets_.reserve(notes_.size());
        for (std::size_t i = 0; i < parsed.size(); ++i) {
            if (!parsed[i]) continue;
            outgoing_.insert_or_assign(notes_[i].relativePath, std::move(parsed[i]->wikilinks));
            if (!parsed[i]->markdownTargets.empty())
                markdownTargets_.insert_or_assign(notes_[i].relativePath, std::move(parsed[i]->markdownTargets));
        }
        std::size_t targetCount = 0;
        for (const Resolution& note : kept) targetCount += note.backlinks.empty() ? 0 : 1;
        backlinkMap_.reserve(targetCount);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (kept[i].backlinks.empty()) continue;
            std::vector<StoredBacklink> list;
            list.reserve(kept[i].backlinks.size());
            for (auto& [source, text] : kept[i].backlinks) list.push_back(StoredBacklink{source, std::move(text)});
            backlinkMap_.insert_or_assign(notes_[i].relativePath, std::move(list));
        }
    });
    indexNotes(targets);
    keying.get();
    linking.get();
    return true;
}

void LinkIndex::update(const std::vector<Note>& notes, const std::vector<NoteText>& changed, const std::vector<std::string>& removed) {
    update(notes, changed, removed, parse(changed));
}

std::vector<std::optional<LinkIndex::Parsed>> LinkIndex::parse(const std::vector<NoteText>& changed) {
    std::vector<std::optional<Parsed>> parsed(changed.size());
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (changed[i].content) parsed[i] = parse(changed[i]);
    }
    return parsed;
}

void LinkIndex::update(const std::vector<Note>& notes, const std::vector<NoteText>& changed, const std::vector<std::string>& removed,
                       std::vector<std::optional<Parsed>> parsed) {
    update(notes, changed, removed, prepare(notes, changed, removed, std::move(parsed)));
}

LinkIndex::Prepared LinkIndex::prepare(const std::vector<Note>& notes, const std::vector<NoteText>& changed,
                                       const std::vector<std::string>& removed, std::vector<std::optional<Parsed>> parsed) const {
    Prepared prepared;
    parsed.resize(changed.size());
    prepared.sameNotes = removed.empty() && notes.size() == noteCount_;
    if (prepared.sameNotes) {
        // The same notes: every name means what it meant, and only the changed notes' own links
        // move. A note named twice in `changed` had, the second time, the links of the first.
        std::unordered_map<std::size_t, std::size_t> lastMove;  // id -> its latest move
        for (std::size_t i = 0; i < changed.size(); ++i) {
            const std::size_t id = idOf(changed[i].note.relativePath);
            if (id == kNone) continue;
            Prepared::Move move{i, id, {}, {}, {}, {}, false};
            const auto last = lastMove.find(id);
            if (last == lastMove.end() && parsed[i] && holdsLinks(changed[i].note.relativePath, *parsed[i])) {
                // Written again with the very links it had (most writes change only text): they
                // lead where they led and look up what they looked up, so nothing moves.
                move.unchanged = true;
            } else if (last != lastMove.end() && !prepared.moves[last->second].unchanged) {
                move.before = prepared.moves[last->second].after;
                move.keysBefore = prepared.moves[last->second].keysAfter;
            } else {
                // The links as the index holds them (an unchanged move's are those too).
                resolveLinksAndKeys(id, &move.before, &move.keysBefore);
            }
            if (move.unchanged) {
                // Nothing to work out.
            } else if (const std::optional<Parsed>& links = parsed[i]) {
                resolveLinksAndKeys(id, links->wikilinks, links->markdownTargets.empty() ? nullptr : &links->markdownTargets, &move.after,
                                    &move.keysAfter);
            }
            lastMove.insert_or_assign(id, prepared.moves.size());
            prepared.moves.push_back(std::move(move));
        }
    }
    prepared.parsed = std::move(parsed);
    return prepared;
}

void LinkIndex::update(const std::vector<Note>& notes, const std::vector<NoteText>& changed, const std::vector<std::string>& removed,
                       Prepared prepared) {
    // Prepared for other notes than these: worked out again.
    if (prepared.sameNotes != (removed.empty() && notes.size() == noteCount_))
        prepared = prepare(notes, changed, removed, std::move(prepared.parsed));
    std::vector<std::optional<Parsed>>& parsed = prepared.parsed;
    parsed.resize(changed.size());
    if (!prepared.sameNotes) {
        // A note came or went: names may now lead elsewhere, but only in the notes whose links
        // look up a key of a note that came or went; their links are resolved again from the
        // links already parsed, and only the changed notes are parsed.
        if (updateList(notes, changed, removed, parsed)) return;
        setNotes(notes);
        for (const std::string& path : removed) {
            outgoing_.erase(path);
            markdownTargets_.erase(path);
        }
        for (std::size_t i = 0; i < changed.size(); ++i) store(changed[i], parsed[i]);
        resolveAll();
        return;
    }
    // Only what differs between a note's old links and its new ones is touched: a note written
    // again with most of its links as they were moves few keys and backlinks, or none.
    for (Prepared::Move& move : prepared.moves) {
        if (!move.unchanged) changeKeysOf(move.id, move.keysBefore, move.keysAfter);
        store(changed[move.change], parsed[move.change]);
        if (!move.unchanged) moveBacklinksOf(move.id, move.before, std::move(move.after));
    }
}

bool LinkIndex::holdsLinks(const std::string& relativePath, const Parsed& parsed) const {
    auto wikilinks = outgoing_.find(relativePath);
    if (wikilinks == outgoing_.end() || !(wikilinks->second == parsed.wikilinks)) return false;
    auto markdown = markdownTargets_.find(relativePath);
    return markdown == markdownTargets_.end() ? parsed.markdownTargets.empty() : markdown->second == parsed.markdownTargets;
}

void LinkIndex::store(const NoteText& entry, std::optional<Parsed>& parsed) {
    const std::string& path = entry.note.relativePath;
    if (!parsed) {
        outgoing_.erase(path);
        markdownTargets_.erase(path);
        return;
    }
    outgoing_.insert_or_assign(path, std::move(parsed->wikilinks));
    if (parsed->markdownTargets.empty())
        markdownTargets_.erase(path);
    else
        markdownTargets_.insert_or_assign(path, std::move(parsed->markdownTargets));
}

bool LinkIndex::updateList(const std::vector<Note>& notes, const std::vector<NoteText>& changed, const std::vector<std::string>& removed,
                           std::vector<std::optional<Parsed>>& parsed) {
    // Beyond this many notes coming and going, one resolution of everything costs less. Each
    // note that comes or goes costs a pass over the places of all notes and the resolution of
    // the notes that may link to it, far less than resolving every link of a large vault.
    const std::size_t kFewNotes = std::max<std::size_t>(32, noteCount_ / 256);
    if (targetSlots_.empty()) return false;
    // The notes that went, and those that came: the changed notes the index does not hold, each
    // found at its place in the new list. With the others, they must make up that list.
    std::vector<std::size_t> gone;
    for (const std::string& path : removed) {
        const std::size_t id = idOf(path);
        if (id != kNone && std::find(gone.begin(), gone.end(), id) == gone.end()) gone.push_back(id);
    }
    std::vector<std::pair<std::size_t, const Note*>> came;
    for (const NoteText& entry : changed) {
        const std::string& path = entry.note.relativePath;
        if (idOf(path) != kNone) continue;
        const std::size_t place = Vault::placeIn(notes, path);
        if (place == notes.size() || notes[place].relativePath != path) return false;
        if (std::none_of(came.begin(), came.end(), [&](const auto& other) { return other.first == place; })) came.emplace_back(place, &notes[place]);
    }
    if (gone.size() + came.size() > kFewNotes || noteCount_ - gone.size() + came.size() != notes.size()) return false;

    // The notes whose links may lead elsewhere: the notes that went, the notes read again, and
    // every note whose links look up a key of a note that came or went.
    std::vector<std::size_t> affected;
    auto sourcesOf = [&](const Note& note) {
        for (std::uint64_t key : keysOfNote(note))
            if (auto hit = sourcesByKey_.find(key); hit != sourcesByKey_.end()) affected.insert(affected.end(), hit->second.begin(), hit->second.end());
    };
    for (std::size_t id : gone) {
        affected.push_back(id);
        sourcesOf(notes_[id]);
    }
    for (const auto& [_, note] : came) sourcesOf(*note);
    for (const NoteText& entry : changed) {
        if (const std::size_t id = idOf(entry.note.relativePath); id != kNone) affected.push_back(id);
    }
    std::sort(affected.begin(), affected.end());
    affected.erase(std::unique(affected.begin(), affected.end()), affected.end());

    // Their backlinks and keys go while the old list still names them.
    for (std::size_t source : affected) {
        removeBacklinksOf(source, resolveLinks(source));
        removeKeysOf(source);
    }
    for (const std::string& path : removed) {
        backlinkMap_.erase(path);
        outgoing_.erase(path);
        markdownTargets_.erase(path);
    }
    // The new list: every note that stays keeps its id.
    if (!placeNotes(notes, gone, std::move(came))) return false;
    for (std::size_t i = 0; i < changed.size(); ++i) store(changed[i], parsed[i]);

    // The affected notes that stay and the changed ones (the new ones among them), resolved
    // again in the new list.
    std::vector<std::size_t> again;
    for (std::size_t source : affected)
        if (places_[source] != kNoNote) again.push_back(source);
    for (const NoteText& entry : changed) {
        if (const std::size_t id = idOf(entry.note.relativePath); id != kNone) again.push_back(id);
    }
    std::sort(again.begin(), again.end());
    again.erase(std::unique(again.begin(), again.end()), again.end());
    for (std::size_t source : again) {
        addKeysOf(source);
        addBacklinksOf(resolveLinks(source));
    }
    return true;
}

std::vector<std::uint64_t> LinkIndex::keysOfNote(const Note& note) {
    const std::string path = text::foldKey(note.relativePath);
    std::vector<std::uint64_t> keys{std::hash<std::string_view>{}(path), std::hash<std::string_view>{}(text::foldKey(note.name()))};
    if (text::endsWith(path, ".md")) keys.push_back(std::hash<std::string_view>{}(std::string_view(path).substr(0, path.size() - 3)));
    return keys;
}

std::vector<std::uint64_t> LinkIndex::lookupKeys(std::size_t i) const {
    std::vector<std::uint64_t> keys;
    resolveLinksAndKeys(i, nullptr, &keys);
    return keys;
}

std::vector<std::uint64_t> LinkIndex::lookupKeys(std::size_t i, const StoredLinks& wikilinks, const std::vector<std::string>* markdownTargets) const {
    std::vector<std::uint64_t> keys;
    resolveLinksAndKeys(i, wikilinks, markdownTargets, nullptr, &keys);
    return keys;
}

void LinkIndex::resolveLinksAndKeys(std::size_t i, Resolved* links, std::vector<std::uint64_t>* keys) const {
    const Note& source = notes_[i];
    auto wikilinks = outgoing_.find(source.relativePath);
    if (wikilinks == outgoing_.end()) return;
    auto markdown = markdownTargets_.find(source.relativePath);
    resolveLinksAndKeys(i, wikilinks->second, markdown == markdownTargets_.end() ? nullptr : &markdown->second, links, keys);
}

void LinkIndex::resolveLinksAndKeys(std::size_t i, const StoredLinks& wikilinks, const std::vector<std::string>* markdownTargets, Resolved* links,
                                    std::vector<std::uint64_t>* keys) const {
    const Note& source = notes_[i];
    // Each link's (target, shown text) once: the views stay in the stored links, which outlive
    // the walk; the Markdown links' shown text is the source's name.
    const std::string name = links != nullptr && markdownTargets != nullptr ? source.name() : std::string();
    std::unordered_set<std::pair<std::size_t, std::string_view>, TargetAndTextHash> seen;
    if (links != nullptr) seen.reserve(wikilinks.size() + (markdownTargets != nullptr ? markdownTargets->size() : 0));
    auto addLink = [&](std::size_t target, std::string_view displayText) {
        if (target == kNone || !seen.emplace(target, displayText).second) return;
        links->emplace_back(target, StoredBacklink{i, std::string(displayText)});
    };
    auto addKey = [&](std::string_view key) { keys->push_back(std::hash<std::string_view>{}(key)); };
    // As findExactly looks a target up: the folded target, then its name.
    auto addTarget = [&](std::string_view target) {
        const std::string_view trimmed = text::trimView(target);
        if (trimmed.empty()) return;
        const std::string key = text::foldKey(trimmed);
        addKey(key);
        std::string_view stem = key;
        if (text::endsWith(stem, ".md")) stem.remove_suffix(3);
        addKey(lastComponent(stem));
    };
    // A note names few targets many times over: each target is looked up, and its keys made,
    // once a walk. What a target leads to depends on it and the source alone.
    std::unordered_map<std::string_view, std::size_t> found;
    wikilinks.forEachView([&](const StoredLinks::View& link) {
        auto [known, fresh] = found.try_emplace(link.target, kNone);
        if (fresh) {
            if (links != nullptr) known->second = find(link.target, &source);
            if (keys != nullptr) {
                addTarget(link.target);
                if (link.target.find('\xE2') != std::string_view::npos) {
                    const std::string straight = SmartTypography::straighten(link.target);
                    if (straight != link.target) addTarget(straight);
                }
            }
        }
        if (links != nullptr) addLink(known->second, link.displayText);
    });
    if (markdownTargets != nullptr) {
        if (links != nullptr) {
            for (const std::string& destination : *markdownTargets) addLink(resolveMarkdownLink(destination, source), name);
        }
        if (keys != nullptr) {
            // As resolveMarkdownLink looks a destination up: as written and percent-decoded, each
            // as a vault path with and without ".md".
            auto addPath = [&](std::string_view path) {
                if (path.empty() || path.find('\0') != std::string_view::npos) return;
                fs::path target = path.front() == '/' ? fs::path(path) : source.url.parent_path() / path;
                std::optional<std::string> relative = Vault::relativePath(target.lexically_normal(), rootPath_);
                if (!relative || relative->empty()) return;
                const std::string key = text::foldKey(*relative);
                addKey(key);
                addKey(key + ".md");
            };
            for (std::string_view destination : *markdownTargets) {
                if (auto hash = destination.find('#'); hash != std::string_view::npos) destination = destination.substr(0, hash);
                addPath(destination);
                if (const std::optional<std::string> decoded = url::percentDecode(destination); decoded && *decoded != destination)
                    addPath(*decoded);
            }
        }
    }
    if (keys != nullptr) {
        std::sort(keys->begin(), keys->end());
        keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
    }
}

void LinkIndex::addKeysOf(std::size_t source) { changeKeysOf(source, {}, lookupKeys(source)); }

void LinkIndex::removeKeysOf(std::size_t source) { changeKeysOf(source, lookupKeys(source), {}); }

void LinkIndex::changeKeysOf(std::size_t source, const std::vector<std::uint64_t>& before, const std::vector<std::uint64_t>& after) {
    // The source leaves the keys in `before` alone and joins those in `after` alone.
    const auto position = static_cast<std::uint32_t>(source);
    std::vector<std::uint64_t> gone;
    std::vector<std::uint64_t> came;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(came));
    for (std::uint64_t key : gone) {
        auto hit = sourcesByKey_.find(key);
        if (hit == sourcesByKey_.end()) continue;
        std::vector<std::uint32_t>& sources = hit->second;
        auto at = std::lower_bound(sources.begin(), sources.end(), position);
        if (at != sources.end() && *at == position) sources.erase(at);
        if (sources.empty()) sourcesByKey_.erase(hit);
    }
    for (std::uint64_t key : came) {
        std::vector<std::uint32_t>& sources = sourcesByKey_[key];
        auto at = std::lower_bound(sources.begin(), sources.end(), position);
        if (at == sources.end() || *at != position) sources.insert(at, position);
    }
}

LinkIndex::Parsed LinkIndex::parse(const NoteText& entry) { return parse(entry.content->body, nullptr); }

LinkIndex::Parsed LinkIndex::parse(std::string_view body, std::vector<std::string>* tags,
                                   const std::function<void(const Wikilink&)>* alsoVisit) {
    // Each wikilink joins the stored form as it is found: a big note's links are never all held
    // parsed, nor its syntax tree whole.
    StoredLinks::Builder wikilinks;
    BodyParts parts = BodyParsing::parse(body, {.wikilink =
                                                    [&](Wikilink&& link) {
                                                        if (alsoVisit != nullptr) (*alsoVisit)(link);
                                                        wikilinks.add(std::move(link));
                                                    },
                                                .markdownLinks = true,
                                                .tags = tags != nullptr});
    parts.markdownLinkTargets.shrink_to_fit();
    if (tags != nullptr) *tags = std::move(parts.tags);
    return Parsed{std::move(wikilinks).finish(), std::move(parts.markdownLinkTargets)};
}

LinkIndex::Resolved LinkIndex::resolveLinks(std::size_t i) const {
    Resolved links;
    resolveLinksAndKeys(i, &links, nullptr);
    return links;
}

LinkIndex::Resolved LinkIndex::resolveLinks(std::size_t i, const StoredLinks& wikilinks, const std::vector<std::string>* markdownTargets) const {
    Resolved links;
    resolveLinksAndKeys(i, wikilinks, markdownTargets, &links, nullptr);
    return links;
}

void LinkIndex::resolveAll() {
    backlinkMap_.clear();
    sourcesByKey_.clear();
    std::vector<std::vector<std::pair<std::size_t, StoredBacklink>>> slots(notes_.size());
    std::vector<std::vector<std::uint64_t>> keys(notes_.size());
    parallelFor(notes_.size(), [&](std::size_t i) {
        if (places_[i] == kNoNote) return;
        auto wikilinks = outgoing_.find(notes_[i].relativePath);
        if (wikilinks == outgoing_.end()) return;
        auto markdown = markdownTargets_.find(notes_[i].relativePath);
        const std::vector<std::string>* markdownTargets = markdown == markdownTargets_.end() ? nullptr : &markdown->second;
        // The links are made again from their raw texts for each pass, one at a time: a big
        // note's would take a few hundred bytes each, all at once.
        resolveLinksAndKeys(i, wikilinks->second, markdownTargets, &slots[i], &keys[i]);
    });
    std::size_t allKeys = 0;
    for (const auto& noteKeys : keys) allKeys += noteKeys.size();
    sourcesByKey_.reserve(allKeys / 2);
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (std::uint64_t key : keys[i]) sourcesByKey_[key].push_back(static_cast<std::uint32_t>(i));
    keys = {};
    // Merged serially in vault order, so the outcome does not depend on scheduling: the
    // backlinks of a note come by source in vault order, each source's in document order,
    // wikilinks before Markdown links.
    std::vector<std::size_t> order(noteCount_);
    for (std::size_t id = 0; id < places_.size(); ++id)
        if (places_[id] != kNoNote) order[places_[id]] = id;
    // Each list is made at its final size, counted first.
    std::vector<std::size_t> counts(notes_.size(), 0);
    for (const auto& slot : slots)
        for (const auto& entry : slot) ++counts[entry.first];
    std::vector<std::vector<StoredBacklink>> byTarget(notes_.size());
    std::size_t targets = 0;
    for (std::size_t target = 0; target < counts.size(); ++target) {
        byTarget[target].reserve(counts[target]);
        targets += counts[target] > 0 ? 1 : 0;
    }
    for (std::size_t id : order)
        for (auto& [target, backlink] : slots[id]) byTarget[target].push_back(std::move(backlink));
    backlinkMap_.reserve(targets);
    for (std::size_t target = 0; target < byTarget.size(); ++target) {
        if (byTarget[target].empty()) continue;
        backlinkMap_.insert_or_assign(notes_[target].relativePath, std::move(byTarget[target]));
    }
}

void LinkIndex::removeBacklinksOf(std::size_t source, const Resolved& links) {
    for (const auto& [target, _] : links) {
        auto it = backlinkMap_.find(notes_[target].relativePath);
        if (it == backlinkMap_.end()) continue;
        std::erase_if(it->second, [&](const StoredBacklink& link) { return link.source == source; });
        if (it->second.empty()) backlinkMap_.erase(it);
    }
}

void LinkIndex::addBacklinksOf(Resolved links) {
    // Each target's list stays ordered by source; this source's links go in document order
    // after those of the sources before it.
    for (auto& [target, link] : links) {
        std::vector<StoredBacklink>& list = backlinkMap_[notes_[target].relativePath];
        const std::size_t source = link.source;
        auto at = std::find_if(list.begin(), list.end(), [&](const StoredBacklink& other) { return comesBefore(source, other.source); });
        list.insert(at, std::move(link));
    }
}

void LinkIndex::moveBacklinksOf(std::size_t source, const Resolved& before, Resolved after) {
    // What removeBacklinksOf(before) then addBacklinksOf(after) would make, target by target:
    // the source's links into a target stand together in its list (ordered by source), in
    // document order, so its run there is replaced by its new links into it when they differ.
    std::vector<std::size_t> targets;
    targets.reserve(before.size() + after.size());
    for (const auto& [target, _] : before) targets.push_back(target);
    for (const auto& [target, _] : after) targets.push_back(target);
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    // The new links grouped by target, each group in document order.
    std::stable_sort(after.begin(), after.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto next = after.begin();
    for (std::size_t target : targets) {
        auto groupEnd = std::find_if(next, after.end(), [&](const auto& entry) { return entry.first != target; });
        const auto group = std::ranges::subrange(next, groupEnd);
        next = groupEnd;
        auto it = backlinkMap_.find(notes_[target].relativePath);
        if (it == backlinkMap_.end()) {
            if (group.empty()) continue;
            it = backlinkMap_.try_emplace(notes_[target].relativePath).first;
        }
        std::vector<StoredBacklink>& list = it->second;
        const auto first = std::find_if(list.begin(), list.end(), [&](const StoredBacklink& other) { return !comesBefore(other.source, source); });
        const auto last = std::find_if(first, list.end(), [&](const StoredBacklink& other) { return other.source != source; });
        const bool same = std::equal(first, last, group.begin(), group.end(),
                                     [](const StoredBacklink& old, const auto& entry) { return old.displayText == entry.second.displayText; });
        if (same) continue;
        const auto at = list.erase(first, last);
        std::vector<StoredBacklink> added;
        added.reserve(static_cast<std::size_t>(std::ranges::distance(group)));
        for (auto& entry : group) added.push_back(std::move(entry.second));
        list.insert(at, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
        if (list.empty()) backlinkMap_.erase(it);
    }
}

std::size_t LinkIndex::find(std::string_view target, const Note* from) const {
    const std::size_t found = findExactly(target, from);
    if (found != kNone) return found;
    // The parser's smart punctuation turns [[Don't panic]] into "Don’t panic", [[a--b]] into
    // "a–b": such a target names the note written with the straight characters. Every such
    // character begins with the byte 0xE2; without one there is nothing to straighten.
    if (target.find('\xE2') == std::string_view::npos) return kNone;
    const std::string straight = SmartTypography::straighten(target);
    return straight == target ? kNone : findExactly(straight, from);
}

std::size_t LinkIndex::findExactly(std::string_view target, const Note* from) const {
    // Wikilinks name notes inside the vault only, by path and then by file name: "../" and a
    // leading "/" never reach a file elsewhere, so [[../Note]] names the vault's "Note".
    const std::string_view trimmed = text::trimView(target);
    if (trimmed.empty()) return kNone;
    // The folded key; an ASCII target (the usual one) is folded in place without allocating.
    char buffer[256];
    std::string folded;
    std::string_view key;
    if (trimmed.size() <= sizeof buffer && text::isASCII(trimmed)) {
        for (std::size_t i = 0; i < trimmed.size(); ++i) {
            const char c = trimmed[i];
            buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        key = std::string_view(buffer, trimmed.size());
    } else {
        folded = text::foldKey(trimmed);
        key = folded;
    }

    const TargetSlot* slot = findTarget(key);
    if (slot != nullptr && slot->byPath != kNoNote) return slot->byPath;

    std::string_view stem = key;
    if (text::endsWith(stem, ".md")) stem.remove_suffix(3);
    const std::string_view name = lastComponent(stem);
    if (name.size() != key.size()) slot = findTarget(name);  // else the name is the key itself
    if (slot == nullptr || slot->namedCount == 0) return kNone;
    if (slot->namedCount == 1) return namedNotes_[slot->namedFirst];

    if (from != nullptr) {
        std::string folder = text::nfc(from->folder());
        for (std::uint32_t k = 0; k < slot->namedCount; ++k) {
            const std::size_t candidate = namedNotes_[slot->namedFirst + k];
            if (text::nfc(notes_[candidate].folder()) == folder) return candidate;
        }
    }
    return slot->shortestNamed;
}

std::optional<Note> LinkIndex::resolve(std::string_view target, const Note* from) const {
    if (const Note* note = resolvedNote(target, from)) return *note;
    return std::nullopt;
}

const Note* LinkIndex::resolvedNote(std::string_view target, const Note* from) const {
    const std::size_t found = find(target, from);
    return found == kNone ? nullptr : &notes_[found];
}

bool LinkIndex::isResolved(const Wikilink& link, const Note* from) const {
    if (link.target.empty()) return link.heading.has_value() || link.blockRef.has_value();
    return find(link.target, from) != kNone;
}

std::size_t LinkIndex::resolveMarkdownLink(std::string_view destination, const Note& from) const {
    if (auto hash = destination.find('#'); hash != std::string_view::npos) destination = destination.substr(0, hash);
    // The path as written names the note first ("100%25.md" may be a file's real name); else its
    // percent-decoded form, as the CommonMark way of writing spaces and other characters in a
    // destination ("My%20Note.md") has it.
    auto find = [&](std::string_view path) -> std::size_t {
        if (path.empty() || path.find('\0') != std::string_view::npos) return kNone;
        fs::path target = path.front() == '/' ? fs::path(path) : from.url.parent_path() / path;
        // A destination outside the vault names nothing, however its file is called.
        std::optional<std::string> relative = Vault::relativePath(target.lexically_normal(), rootPath_);
        if (!relative || relative->empty()) return kNone;
        std::string key = text::foldKey(*relative);
        if (auto hit = notesByPath_.find(key); hit != notesByPath_.end()) return hit->second;
        if (auto hit = notesByPath_.find(key + ".md"); hit != notesByPath_.end()) return hit->second;
        return kNone;
    };
    if (const std::size_t asWritten = find(destination); asWritten != kNone) return asWritten;
    const std::optional<std::string> decoded = url::percentDecode(destination);
    return decoded && *decoded != destination ? find(*decoded) : kNone;
}

std::vector<Wikilink> LinkIndex::outgoingLinks(const Note& note) const {
    auto it = outgoing_.find(note.relativePath);
    return it == outgoing_.end() ? std::vector<Wikilink>() : it->second.links();
}

std::vector<Backlink> LinkIndex::backlinks(const Note& note) const {
    std::vector<Backlink> result;
    auto it = backlinkMap_.find(note.relativePath);
    if (it == backlinkMap_.end()) return result;
    result.reserve(it->second.size());
    for (const StoredBacklink& stored : it->second) result.push_back(Backlink{notes_[stored.source], stored.displayText});
    return result;
}

}  // namespace welmora
