// The link index's note list: each note's id and place in vault order, the notes by folded
// path, and the table of target keys that maps what a link can be written as (a path, with or
// without ".md", or a file name) to the notes it names. Built whole for a list, changed in place
// for the notes that come or go, and kept between runs. Resolving links through these tables is
// link_index.cpp's.
#include "kit/vault/link_index.hpp"

#include "kit/support/parallel.hpp"
#include "kit/support/room.hpp"
#include "kit/support/text.hpp"

#include <algorithm>
#include <limits>

namespace welmora {

namespace fs = std::filesystem;

std::size_t LinkIndex::idOf(const std::string& relativePath) const {
    const auto hit = notesByPath_.find(text::foldKey(relativePath));
    // Without a note of that path in any letter case there is none of it exactly either.
    if (hit == notesByPath_.end()) return kNone;
    if (notes_[hit->second].relativePath == relativePath) return hit->second;
    // Notes whose paths differ in letter case alone share their folded name: the note is one of
    // that name's, when there is one.
    const TargetSlot* named = findTarget(text::foldKey(Note{fs::path(), relativePath}.name()));
    if (named == nullptr) return kNone;
    for (std::uint32_t k = 0; k < named->namedCount; ++k)
        if (const std::uint32_t id = namedNotes_[named->namedFirst + k]; notes_[id].relativePath == relativePath) return id;
    return kNone;
}

LinkIndex::LinkIndex(const LinkIndex& other) {
    // Reserved first, the tables are copied into room of their own: a vector or string assigned
    // what fits its capacity keeps its block.
    notes_.reserve(withRoom(other.notes_.size()));
    places_.reserve(withRoom(other.places_.size()));
    targetKeys_.reserve(withRoom(other.targetKeys_.size()));
    namedNotes_.reserve(withRoom(other.namedNotes_.size()));
    *this = other;
}

void LinkIndex::keepRoomToGrow() {
    keepRoom(places_);
    keepRoom(targetKeys_);
    keepRoom(namedNotes_);
}

void LinkIndex::setNotes(const std::vector<Note>& notes) {
    notes_.clear();
    notes_.reserve(withRoom(notes.size()));
    notes_.assign(notes.size(), Note{});
    parallelFor(notes.size(), [&](std::size_t i) { notes_[i] = notes[i]; });
    indexNotes(nullptr);
}

void LinkIndex::indexNotes(const KeptTargets* targets) {
    // The folded keys (case folding is most of the cost) are made on all cores, each note in its
    // own slot; the tables are filled in vault order. Names are folded only for a table made
    // here.
    std::vector<std::string> foldedPaths(notes_.size());
    std::vector<std::string> foldedNames(targets == nullptr ? notes_.size() : 0);
    parallelFor(notes_.size(), [&](std::size_t i) {
        foldedPaths[i] = text::foldKey(notes_[i].relativePath);
        if (targets == nullptr) foldedNames[i] = text::foldKey(notes_[i].name());
    });
    noteCount_ = notes_.size();
    places_.resize(notes_.size());
    for (std::size_t i = 0; i < notes_.size(); ++i) places_[i] = static_cast<std::uint32_t>(i);
    freeIds_.clear();
    notesByPath_.clear();
    notesByPath_.reserve(notes_.size());
    for (std::size_t i = 0; i < notes_.size(); ++i) notesByPath_.insert_or_assign(std::move(foldedPaths[i]), i);  // a later note replaces
    if (targets != nullptr) {
        targetKeys_ = targets->keys;
        namedNotes_ = targets->named;
        clearTargetTable(targets->targets.size(), 2);
        for (const KeptTarget& kept : targets->targets) {
            TargetSlot slot;
            slot.hash = kept.hash;
            slot.keyOffset = kept.keyOffset;
            slot.keyLength = kept.keyLength;
            slot.byPath = kept.byPath;
            slot.namedFirst = kept.namedFirst;
            slot.namedCount = kept.namedCount;
            slot.shortestNamed = kept.shortestNamed;
            putTarget(slot);
        }
        keepRoomToGrow();
        return;
    }
    std::unordered_map<std::string, std::vector<std::size_t>> notesByName;  // folded name, vault order
    notesByName.reserve(notes_.size());
    for (std::size_t i = 0; i < notes_.size(); ++i) notesByName[std::move(foldedNames[i])].push_back(i);
    buildTargetTable(notesByName);
    keepRoomToGrow();
}

void LinkIndex::buildTargetTable(const std::unordered_map<std::string, std::vector<std::size_t>>& notesByName) {
    targetKeys_.clear();
    targetSlots_.clear();
    namedNotes_.clear();

    // The path lookup a target key makes: "a/b" names "a/b.md" before "a/b"; a key ending in
    // ".md" names that path only. Only a note's path and its path without ".md" can hit.
    auto byPath = [&](const std::string& key) -> std::size_t {
        const bool hasMd = text::endsWith(key, ".md");
        if (auto hit = notesByPath_.find(hasMd ? key : key + ".md"); hit != notesByPath_.end()) return hit->second;
        if (auto hit = notesByPath_.find(key); hit != notesByPath_.end()) return hit->second;
        return kNone;
    };
    std::vector<TargetSlot> found;
    std::unordered_map<std::string, std::size_t> positions;  // key -> position in `found`
    // At most two keys by path and one by name for each note: the tables are sized once.
    const std::size_t keysAtMost = 2 * notesByPath_.size() + notesByName.size();
    found.reserve(keysAtMost);
    positions.reserve(keysAtMost);
    auto slotFor = [&](const std::string& key) -> TargetSlot& {
        auto [it, added] = positions.try_emplace(key, found.size());
        if (added) {
            TargetSlot slot;
            slot.hash = std::hash<std::string_view>{}(key);
            slot.keyOffset = static_cast<std::uint32_t>(targetKeys_.size());
            slot.keyLength = static_cast<std::uint32_t>(key.size());
            targetKeys_ += key;
            found.push_back(slot);
        }
        return found[it->second];
    };
    for (const auto& [path, position] : notesByPath_) {
        std::string keys[2] = {path, text::endsWith(path, ".md") ? path.substr(0, path.size() - 3) : std::string()};
        for (const std::string& key : keys) {
            if (key.empty()) continue;
            if (const std::size_t hit = byPath(key); hit != kNone) slotFor(key).byPath = static_cast<std::uint32_t>(hit);
        }
    }
    for (const auto& [name, candidates] : notesByName) {
        if (candidates.empty()) continue;
        TargetSlot& slot = slotFor(name);
        slot.namedFirst = static_cast<std::uint32_t>(namedNotes_.size());
        slot.namedCount = static_cast<std::uint32_t>(candidates.size());
        // Without a candidate in the source's folder, the shortest path wins, the first in vault
        // order among equals.
        std::size_t shortest = kNone;
        std::size_t shortestLength = 0;
        for (std::size_t candidate : candidates) {
            namedNotes_.push_back(static_cast<std::uint32_t>(candidate));
            if (candidates.size() == 1) break;
            std::size_t length = text::graphemeCount(notes_[candidate].relativePath);
            if (shortest == kNone || length < shortestLength) {
                shortest = candidate;
                shortestLength = length;
            }
        }
        slot.shortestNamed = static_cast<std::uint32_t>(shortest == kNone ? candidates.front() : shortest);
    }

    clearTargetTable(found.size(), 2);
    for (const TargetSlot& slot : found) putTarget(slot);
}

LinkIndex::TargetSlot* LinkIndex::placeTarget(const std::string& key) {
    if (TargetSlot* slot = findTarget(key)) return slot;
    if (key.empty() || targetSlots_.empty()) return nullptr;
    auto tooFull = [&] {
        return 2 * (usedSlots_ + 1) > targetSlots_.size() || targetKeys_.size() + key.size() > std::numeric_limits<std::uint32_t>::max();
    };
    if (tooFull()) compactTargets();
    if (tooFull()) return nullptr;
    TargetSlot slot;
    slot.hash = std::hash<std::string_view>{}(key);
    slot.keyOffset = static_cast<std::uint32_t>(targetKeys_.size());
    slot.keyLength = static_cast<std::uint32_t>(key.size());
    targetKeys_ += key;
    ++usedSlots_;
    return &putTarget(slot);
}

void LinkIndex::clearTargetTable(std::size_t count, std::size_t spread) {
    std::size_t capacity = 16;
    while (capacity < spread * count) capacity *= 2;
    usedSlots_ = count;
    targetSlots_.assign(capacity, TargetSlot{});
}

LinkIndex::TargetSlot& LinkIndex::putTarget(const TargetSlot& slot) {
    const std::size_t mask = targetSlots_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (!targetSlots_[i].isFree()) i = (i + 1) & mask;
    targetSlots_[i] = slot;
    return targetSlots_[i];
}

void LinkIndex::setNamed(TargetSlot& slot, const std::vector<std::uint32_t>& candidates) {
    slot.namedFirst = static_cast<std::uint32_t>(namedNotes_.size());
    slot.namedCount = static_cast<std::uint32_t>(candidates.size());
    namedNotes_.insert(namedNotes_.end(), candidates.begin(), candidates.end());
    slot.shortestNamed = kNoNote;
    if (candidates.empty()) return;
    // As buildTargetTable: the first of the shortest paths.
    std::size_t shortest = candidates.front();
    std::size_t shortestLength = 0;
    if (candidates.size() > 1) {
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            const std::size_t length = text::graphemeCount(notes_[candidates[k]].relativePath);
            if (k == 0 || length < shortestLength) {
                shortest = candidates[k];
                shortestLength = length;
            }
        }
    }
    slot.shortestNamed = static_cast<std::uint32_t>(shortest);
}

void LinkIndex::compactTargets() {
    std::vector<TargetSlot> live;
    std::string keys;
    std::vector<std::uint32_t> named;
    named.reserve(noteCount_);
    for (const TargetSlot& slot : targetSlots_) {
        if (slot.isFree() || (slot.byPath == kNoNote && slot.namedCount == 0)) continue;
        TargetSlot kept = slot;
        kept.keyOffset = static_cast<std::uint32_t>(keys.size());
        keys.append(targetKeys_, slot.keyOffset, slot.keyLength);
        kept.namedFirst = static_cast<std::uint32_t>(named.size());
        named.insert(named.end(), namedNotes_.begin() + slot.namedFirst, namedNotes_.begin() + slot.namedFirst + slot.namedCount);
        live.push_back(kept);
    }
    targetKeys_ = std::move(keys);
    namedNotes_ = std::move(named);
    clearTargetTable(live.size(), 4);
    for (const TargetSlot& slot : live) putTarget(slot);
}

bool LinkIndex::refreshPathSlots(const std::string& foldedPath) {
    std::string keys[2] = {foldedPath, text::endsWith(foldedPath, ".md") ? foldedPath.substr(0, foldedPath.size() - 3) : std::string()};
    for (const std::string& key : keys) {
        if (key.empty()) continue;
        // As buildTargetTable's lookup: "a/b" names "a/b.md" before "a/b"; "x.md" names only itself.
        std::size_t hit = kNone;
        const bool hasMd = text::endsWith(key, ".md");
        if (auto found = notesByPath_.find(hasMd ? key : key + ".md"); found != notesByPath_.end())
            hit = found->second;
        else if (auto plain = notesByPath_.find(key); plain != notesByPath_.end())
            hit = plain->second;
        if (hit == kNone) {
            if (TargetSlot* slot = findTarget(key)) slot->byPath = kNoNote;
            continue;
        }
        TargetSlot* slot = placeTarget(key);
        if (slot == nullptr) return false;
        slot->byPath = static_cast<std::uint32_t>(hit);
    }
    return true;
}

bool LinkIndex::removeNote(std::size_t id) {
    const std::string path = text::foldKey(notes_[id].relativePath);
    TargetSlot* named = findTarget(text::foldKey(notes_[id].name()));
    if (named == nullptr) return false;
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t k = 0; k < named->namedCount; ++k)
        if (const std::uint32_t candidate = namedNotes_[named->namedFirst + k]; candidate != id) candidates.push_back(candidate);
    if (auto hit = notesByPath_.find(path); hit != notesByPath_.end() && hit->second == id) {
        // Another note may hold the same path in another letter case (it has the same name):
        // the last of them in vault order takes the path, as in setNotes.
        std::size_t holder = kNone;
        for (std::uint32_t candidate : candidates)
            if (text::foldKey(notes_[candidate].relativePath) == path && (holder == kNone || comesBefore(holder, candidate))) holder = candidate;
        if (holder == kNone)
            notesByPath_.erase(hit);
        else
            hit->second = holder;
    }
    const std::uint32_t place = places_[id];
    notes_[id] = Note{};
    places_[id] = kNoNote;
    --noteCount_;
    for (std::uint32_t& other : places_)
        if (other != kNoNote && other > place) --other;
    setNamed(*named, candidates);
    return refreshPathSlots(path);
}

bool LinkIndex::insertNote(std::size_t place, const Note& note) {
    const std::string path = text::foldKey(note.relativePath);
    const std::string name = text::foldKey(note.name());
    for (std::uint32_t& other : places_)
        if (other != kNoNote && other >= place) ++other;
    std::size_t id = notes_.size();
    if (freeIds_.empty()) {
        notes_.push_back(note);
        places_.push_back(static_cast<std::uint32_t>(place));
    } else {
        id = freeIds_.back();
        freeIds_.pop_back();
        notes_[id] = note;
        places_[id] = static_cast<std::uint32_t>(place);
    }
    ++noteCount_;
    // A later note of the same folded path replaces an earlier one (as setNotes).
    if (auto [hit, added] = notesByPath_.try_emplace(path, id); !added && comesBefore(hit->second, id)) hit->second = id;
    TargetSlot* named = placeTarget(name);
    if (named == nullptr) return false;
    std::vector<std::uint32_t> candidates(namedNotes_.begin() + named->namedFirst, namedNotes_.begin() + named->namedFirst + named->namedCount);
    candidates.insert(std::lower_bound(candidates.begin(), candidates.end(), id,
                                       [&](std::uint32_t candidate, std::size_t added) { return comesBefore(candidate, added); }),
                      static_cast<std::uint32_t>(id));
    setNamed(*named, candidates);
    return refreshPathSlots(path);
}

bool LinkIndex::placeNotes(const std::vector<Note>& notes, const std::vector<std::size_t>& gone,
                           std::vector<std::pair<std::size_t, const Note*>> came) {
    for (std::size_t id : gone)
        if (!removeNote(id)) return false;
    // Each note that came goes in at its position in the new list, from the first: the notes
    // before it are then in place already.
    std::sort(came.begin(), came.end());
    for (const auto& [place, note] : came)
        if (!insertNote(place, *note)) return false;
    // The ids of the notes that went serve later updates only, so that no note of this one
    // takes the id of another.
    for (std::size_t id : gone) freeIds_.push_back(static_cast<std::uint32_t>(id));
    // What grew aside (keys and names of slots replaced) is let go of once it outweighs the rest.
    if (namedNotes_.size() > 2 * noteCount_ + 1024) compactTargets();
    return noteCount_ == notes.size();
}

const LinkIndex::TargetSlot* LinkIndex::findTarget(std::string_view key) const {
    if (targetSlots_.empty()) return nullptr;
    const std::uint64_t hash = std::hash<std::string_view>{}(key);
    const std::size_t mask = targetSlots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const TargetSlot& slot = targetSlots_[i];
        if (slot.isFree()) return nullptr;
        if (slot.hash == hash && std::string_view(targetKeys_).substr(slot.keyOffset, slot.keyLength) == key) return &slot;
    }
}

std::optional<LinkIndex::KeptTargets> LinkIndex::keptTargets(const std::vector<Note>& notes) const {
    if (notes.size() != noteCount_) return std::nullopt;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const std::size_t id = idOf(notes[i].relativePath);
        if (id == kNone || places_[id] != i) return std::nullopt;
    }
    // Notes as their positions; the slots that find no note, and the keys and runs that slots
    // replaced, are left out (as compactTargets does).
    bool inList = true;
    auto place = [&](std::uint32_t id) -> std::uint32_t {
        if (id == kNoNote) return kNoNote;
        if (id >= places_.size() || places_[id] == kNoNote) inList = false;
        return inList ? places_[id] : kNoNote;
    };
    KeptTargets kept;
    kept.targets.reserve(usedSlots_);
    for (const TargetSlot& slot : targetSlots_) {
        if (slot.isFree() || (slot.byPath == kNoNote && slot.namedCount == 0)) continue;
        KeptTarget target;
        target.hash = slot.hash;
        target.keyOffset = static_cast<std::uint32_t>(kept.keys.size());
        target.keyLength = slot.keyLength;
        kept.keys.append(targetKeys_, slot.keyOffset, slot.keyLength);
        target.byPath = place(slot.byPath);
        target.shortestNamed = place(slot.shortestNamed);
        target.namedFirst = static_cast<std::uint32_t>(kept.named.size());
        target.namedCount = slot.namedCount;
        for (std::uint32_t k = 0; k < slot.namedCount; ++k) kept.named.push_back(place(namedNotes_[slot.namedFirst + k]));
        kept.targets.push_back(target);
    }
    if (!inList) return std::nullopt;
    return kept;
}

bool LinkIndex::fits(const KeptTargets& targets, std::size_t noteCount) {
    auto isNote = [&](std::uint32_t at) { return at < noteCount; };
    for (std::uint32_t at : targets.named)
        if (!isNote(at)) return false;
    if (targets.keys.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    for (const KeptTarget& target : targets.targets) {
        if (target.keyLength == 0 || std::uint64_t{target.keyOffset} + target.keyLength > targets.keys.size()) return false;
        if (std::uint64_t{target.namedFirst} + target.namedCount > targets.named.size()) return false;
        if ((target.byPath != kNoNote && !isNote(target.byPath)) || (target.shortestNamed != kNoNote && !isNote(target.shortestNamed))) return false;
        // A key found under another hash would never be found at all.
        if (std::hash<std::string_view>{}(std::string_view(targets.keys).substr(target.keyOffset, target.keyLength)) != target.hash) return false;
    }
    return true;
}

}  // namespace welmora
