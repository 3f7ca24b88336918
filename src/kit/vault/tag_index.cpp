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

struct Tagged {
    Note note;
    std::vector<std::string> tags;  // without repeats, in code-point order
};

std::vector<std::string> tagsOf(const Frontmatter::Parsed& content) {
    std::vector<std::string> tags;
    if (content.frontmatter) {
        for (const std::string& entry : content.frontmatter->tags()) tags.push_back(tagKey(entry));
    }
    for (const std::string& inlineTag : Tag::inlineTags(content.body)) tags.push_back(text::nfc(inlineTag));
    // UTF-8 byte order is code-point order.
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

}  // namespace

void TagIndex::rebuild(const Vault& vault) { rebuild(VaultSnapshot::read(vault)); }

void TagIndex::rebuild(const VaultSnapshot& snapshot) {
    notes_.clear();
    notesByTag_.clear();
    tagsByNote_.clear();

    const auto& notes = snapshot.notes;
    std::vector<std::optional<Tagged>> slots(notes.size());
    parallelFor(notes.size(), [&](std::size_t i) {
        const NoteText& entry = notes[i];
        if (!entry.content) return;
        std::vector<std::string> tags = tagsOf(*entry.content);
        if (!tags.empty()) slots[i] = Tagged{entry.note, std::move(tags)};
    });

    for (auto& slot : slots) {
        if (!slot) continue;
        const std::size_t position = notes_.size();
        notes_.push_back(std::move(slot->note));
        for (const std::string& tag : slot->tags) notesByTag_[tag].push_back(position);
        tagsByNote_.insert_or_assign(notes_.back().relativePath, std::move(slot->tags));
    }
}

std::vector<TagCount> TagIndex::tagCounts() const {
    std::vector<TagCount> counts;
    counts.reserve(notesByTag_.size());
    for (const auto& [tag, list] : notesByTag_) counts.push_back(TagCount{tag, list.size()});
    std::stable_sort(counts.begin(), counts.end(),
                     [](const TagCount& a, const TagCount& b) { return text::naturalLess(a.tag, b.tag); });
    return counts;
}

std::vector<std::string> TagIndex::tags(const Note& note) const {
    auto it = tagsByNote_.find(note.relativePath);
    return it == tagsByNote_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<Note> TagIndex::notes(std::string_view tag) const {
    const std::string wanted = tagKey(tag);
    const std::string nestedPrefix = wanted + "/";
    std::vector<Note> result;
    std::unordered_set<std::string> seen;
    for (const auto& [key, list] : notesByTag_) {
        if (key != wanted && !text::startsWith(key, nestedPrefix)) continue;
        for (std::size_t position : list)
            if (seen.insert(notes_[position].relativePath).second) result.push_back(notes_[position]);
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const Note& a, const Note& b) { return text::naturalLess(a.name(), b.name()); });
    return result;
}

}  // namespace welmora
