/*
 * Keeps each note's tags and, for each tag, the set of notes that carry it. tagged_ maps a
 * relative path to its url and its sorted, unique tags, while notesByTag_ holds string_views of
 * tagged_'s keys. A tag's views must therefore go before its note's key does, and a copy rebuilds
 * them from its own keys. Rebuilds work out the tags in parallel and then fill both maps. Updates
 * remove each changed path and add it again, and queries sort in natural order with ties broken by
 * bytes.
 */
#include "kit/vault/tag_index.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/support/parallel.hpp"
#include "kit/support/text.hpp"
#include "kit/markdown/tag.hpp"
#include "kit/vault/vault.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace welmora {

namespace {

// Tags are compared with canonically equivalent spellings taken as equal.
std::string tagKey(std::string_view text) { return text::nfc(Tag::normalize(text)); }

}  // namespace

// Frontmatter tags pass through tagKey (normalize, then NFC), while inline tags are only put in
// NFC. The merged list is sorted and deduplicated, so a tag written in both places stands once.
std::vector<std::string> TagIndex::tagsOf(const Frontmatter::Parsed& content, std::vector<std::string> inlineTags) {
    // A note lists each of its tags as often as it is written (a tag-dense note of 20 MB, over a
    // million times): the repeats go before the rest is copied, so that the list stands once.
    std::sort(inlineTags.begin(), inlineTags.end());
    inlineTags.erase(std::unique(inlineTags.begin(), inlineTags.end()), inlineTags.end());
    // Gives back the room of the dropped repeats before the survivors are copied.
    inlineTags.shrink_to_fit();
    std::vector<std::string> tags;
    if (content.frontmatter) {
        for (const std::string& entry : content.frontmatter->tags()) tags.push_back(tagKey(entry));
    }
    for (std::string& inlineTag : inlineTags) tags.push_back(text::nfc(inlineTag));
    // UTF-8 byte order is code-point order.
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

namespace {

std::vector<std::string> tagsOfContent(const Frontmatter::Parsed& content) {
    return TagIndex::tagsOf(content, Tag::inlineTags(content.body));
}

}  // namespace

// notesByTag_ is not copied, since its views point into the other index's keys; it is rebuilt from
// this copy's own tagged_.
TagIndex::TagIndex(const TagIndex& other) : tagged_(other.tagged_) { listNotesByTag(); }

TagIndex& TagIndex::operator=(const TagIndex& other) {
    if (this != &other) {
        // Cleared before tagged_ is replaced, since its views name the keys about to be freed.
        notesByTag_.clear();
        tagged_ = other.tagged_;
        listNotesByTag();
    }
    return *this;
}

void TagIndex::listNotesByTag() {
    notesByTag_.clear();
    for (const auto& [path, tagged] : tagged_)
        for (const std::string& tag : tagged.tags) notesByTag_[tag].insert(path);
}

void TagIndex::rebuild(const Vault& vault) { rebuild(VaultSnapshot::read(vault)); }

void TagIndex::rebuild(const VaultSnapshot& snapshot) {
    tagged_.clear();
    notesByTag_.clear();

    const auto& notes = snapshot.notes;
    std::vector<std::vector<std::string>> slots(notes.size());
    // Each task writes only its own slot; the maps are filled afterwards on this thread.
    parallelFor(notes.size(), [&](std::size_t i) {
        if (notes[i].content) slots[i] = tagsOfContent(*notes[i].content);
    });
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // A note without tags, or without readable content, gets no entry in tagged_.
        if (!slots[i].empty()) add(notes[i].note, std::move(slots[i]));
    }
}

void TagIndex::rebuild(const std::vector<Note>& notes, std::vector<std::vector<std::string>> tags) {
    tagged_.clear();
    notesByTag_.clear();
    // Notes beyond the given tag lists count as untagged; extra lists are dropped.
    tags.resize(notes.size());
    std::size_t taggedNotes = 0;
    for (const auto& noteTags : tags) taggedNotes += noteTags.empty() ? 0 : 1;
    tagged_.reserve(taggedNotes);
    // Each tag's notes gathered first, then each tag's table filled on its own core: a common
    // tag's table holds much of the vault.
    std::unordered_map<std::string_view, std::vector<std::string_view>> byTag;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (tags[i].empty()) continue;
        // The views pushed into byTag name this map's key, which stays put because unordered_map
        // nodes do not move when it rehashes.
        auto [it, _] = tagged_.emplace(notes[i].relativePath, Tagged{notes[i].url.native(), std::move(tags[i])});
        it->second.tags.shrink_to_fit();
        for (const std::string& tag : it->second.tags) byTag[tag].push_back(it->first);
    }
    std::vector<std::pair<std::unordered_set<std::string_view>*, const std::vector<std::string_view>*>> fills;
    notesByTag_.reserve(byTag.size());
    // Every tag's set is made here, on one thread, so the parallel fill below only inserts into
    // sets that already exist. Each task touches a set of its own.
    for (const auto& [tag, paths] : byTag) fills.emplace_back(&notesByTag_[std::string(tag)], &paths);
    parallelFor(fills.size(), [&](std::size_t i) {
        auto& [table, paths] = fills[i];
        table->reserve(paths->size());
        table->insert(paths->begin(), paths->end());
    });
}

void TagIndex::update(const std::vector<NoteText>& changed, const std::vector<std::string>& removed) {
    update(changed, removed, tagsOf(changed));
}

std::vector<std::vector<std::string>> TagIndex::tagsOf(const std::vector<NoteText>& changed) {
    std::vector<std::vector<std::string>> tags(changed.size());
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (changed[i].content) tags[i] = tagsOfContent(*changed[i].content);
    }
    return tags;
}

void TagIndex::update(const std::vector<NoteText>& changed, const std::vector<std::string>& removed, std::vector<std::vector<std::string>> tags) {
    tags.resize(changed.size());
    // Paths are removed first; then each changed note is removed and re-added. A changed note that
    // lost all its tags therefore drops out entirely.
    for (const std::string& path : removed) remove(path);
    for (std::size_t i = 0; i < changed.size(); ++i) {
        remove(changed[i].note.relativePath);
        if (!tags[i].empty()) add(changed[i].note, std::move(tags[i]));
    }
}

// Erases the path from each of its tags' sets and drops any tag left with no notes, so tagCounts
// never reports a count of zero.
void TagIndex::remove(const std::string& relativePath) {
    auto it = tagged_.find(relativePath);
    if (it == tagged_.end()) return;
    for (const std::string& tag : it->second.tags) {
        auto list = notesByTag_.find(tag);
        if (list == notesByTag_.end()) continue;
        list->second.erase(relativePath);
        if (list->second.empty()) notesByTag_.erase(list);
    }
    tagged_.erase(it);  // after the views of its key are gone
}

void TagIndex::add(const Note& note, std::vector<std::string> tags) {
    // Removes the note's old tags first, so re-adding a note never leaves stale entries behind.
    remove(note.relativePath);
    tags.shrink_to_fit();
    auto [it, _] = tagged_.emplace(note.relativePath, Tagged{note.url.native(), std::move(tags)});
    const std::string_view path = it->first;
    for (const std::string& tag : it->second.tags) notesByTag_[tag].insert(path);
}

std::vector<TagCount> TagIndex::tagCounts() const {
    std::vector<TagCount> counts;
    counts.reserve(notesByTag_.size());
    for (const auto& [tag, list] : notesByTag_) counts.push_back(TagCount{tag, list.size()});
    // Tags equal in natural order go by their bytes, so the order never depends on the table's.
    std::sort(counts.begin(), counts.end(), [](const TagCount& a, const TagCount& b) {
        const int order = text::naturalCompare(a.tag, b.tag);
        return order != 0 ? order < 0 : a.tag < b.tag;
    });
    return counts;
}

std::vector<std::string> TagIndex::tags(const Note& note) const {
    auto it = tagged_.find(note.relativePath);
    return it == tagged_.end() ? std::vector<std::string>{} : it->second.tags;
}

std::vector<Note> TagIndex::notes(std::string_view tag) const {
    // The query is keyed the same way as frontmatter tags. A tag also matches its nested tags, so
    // "a" finds notes tagged "a" or "a/b" but not "ab".
    const std::string wanted = tagKey(tag);
    const std::string nestedPrefix = wanted + "/";
    // A note carrying both "a" and "a/b" is listed once.
    std::unordered_set<std::string_view> seen;
    for (const auto& [key, list] : notesByTag_) {
        if (key != wanted && !text::startsWith(key, nestedPrefix)) continue;
        for (std::string_view path : list) seen.insert(path);
    }
    // By name, then in vault order (natural order of the paths, ties by their bytes).
    struct Entry {
        Note note;
        std::string name;
        std::string pathKey;
    };
    std::vector<Entry> entries;
    entries.reserve(seen.size());
    for (std::string_view path : seen) {
        // at() cannot miss, since every path in notesByTag_ is a key of tagged_.
        Note note{std::filesystem::path(tagged_.at(std::string(path)).url), std::string(path)};
        std::string name = note.name();
        std::string pathKey = text::naturalSortKey(note.relativePath);
        entries.push_back(Entry{std::move(note), std::move(name), std::move(pathKey)});
    }
    // Notes sort by name in natural order, then by the path's natural sort key, then by the path's
    // bytes, so the order never depends on the set's iteration.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        const int order = text::naturalCompare(a.name, b.name);
        if (order != 0) return order < 0;
        if (a.pathKey != b.pathKey) return a.pathKey < b.pathKey;
        return a.note.relativePath < b.note.relativePath;
    });
    std::vector<Note> result;
    result.reserve(entries.size());
    for (Entry& entry : entries) result.push_back(std::move(entry.note));
    return result;
}

}  // namespace welmora
