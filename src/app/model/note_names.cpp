/*
 * Keeps each note name once, in byte order, with the number of notes that bear it. The second
 * constructor builds a new list from an earlier one by counting again only the paths a vault
 * change touched. It then merges those counts into the earlier sorted names in one pass. std::sort
 * and std::map both order std::string bytewise, so the merge keeps the order the first constructor
 * makes.
 */
#include "app/model/note_names.hpp"

#include <algorithm>
#include <map>
#include <string_view>

namespace welmora {

NoteNames::NoteNames(const std::vector<Note>& notes) {
    std::vector<std::string> all;
    all.reserve(notes.size());
    for (const Note& note : notes) all.push_back(note.name());
    // Sorting puts equal names side by side, so counting each run of equal names is enough.
    std::sort(all.begin(), all.end());
    for (std::string& name : all) {
        if (!names_.empty() && names_.back() == name) {
            ++counts_.back();
            continue;
        }
        names_.push_back(std::move(name));
        counts_.push_back(1);
    }
}

NoteNames::NoteNames(const NoteNames& before, const Vault& beforeVault, const Vault::Change& change, const Vault& after) {
    const std::size_t touched = change.added.size() + change.removed.size();
    // A change is counted whole only when it touches more than 64 paths and more than a quarter of
    // the notes after it.
    if (touched > 64 && touched > after.notes().size() / 4) {
        *this = NoteNames(after.notes());
        return;
    }
    std::vector<std::string_view> paths(change.removed.begin(), change.removed.end());
    for (const Note& note : change.added) paths.push_back(note.relativePath);
    std::sort(paths.begin(), paths.end());
    // A path that is both removed and added is counted once, so its old name loses one note and
    // its new name gains one.
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    // What each touched path takes from and adds to the count of its name.
    std::map<std::string, std::int64_t> delta;
    for (std::string_view path : paths) {
        if (const Note* gone = beforeVault.note(path)) --delta[gone->name()];
        if (const Note* come = after.note(path)) ++delta[come->name()];
    }
    // One pass over the earlier names in order, with the counted ones merged in.
    names_.reserve(before.names_.size() + delta.size());
    counts_.reserve(before.names_.size() + delta.size());
    auto next = delta.begin();
    auto add = [&](const std::string& name, std::int64_t count) {
        // A name whose count falls to zero, its last note gone, is left out.
        if (count <= 0) return;
        names_.push_back(name);
        counts_.push_back(static_cast<std::uint32_t>(count));
    };
    for (std::size_t i = 0; i < before.names_.size(); ++i) {
        const std::string& name = before.names_[i];
        // Counted names that sort before the current earlier name are new ones and go in first.
        // Example: a:1, c:2 with {b:+1, c:-1} gives a:1, b:1, c:1.
        for (; next != delta.end() && next->first < name; ++next) add(next->first, next->second);
        std::int64_t count = before.counts_[i];
        if (next != delta.end() && next->first == name) count += (next++)->second;
        add(name, count);
    }
    // Counted names that sort after every earlier name.
    for (; next != delta.end(); ++next) add(next->first, next->second);
}

}  // namespace welmora
