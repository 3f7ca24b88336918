#include "server/note_record_cache.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/link_extraction.hpp"
#include "kit/markdown/yaml_value.hpp"
#include "kit/vault/file_stamp.hpp"

namespace welmora {

void NoteLinkList::add(const Wikilink& link) {
    const std::string display = link.displayText();
    const Entry entry{text_.size(), link.target.size(), display.size(), link.heading ? link.heading->size() : noHeading};
    text_ += link.target;
    text_ += display;
    if (link.heading) text_ += *link.heading;
    entries_.push_back(entry);
}

void NoteLinkList::shrinkToFit() {
    text_.shrink_to_fit();
    entries_.shrink_to_fit();
}

NoteLinkList::Link NoteLinkList::operator[](std::size_t index) const {
    const Entry& entry = entries_[index];
    const std::string_view text(text_);
    Link link{text.substr(entry.start, entry.targetSize), text.substr(entry.start + entry.targetSize, entry.displaySize), std::nullopt};
    if (entry.headingSize != noHeading) link.heading = text.substr(entry.start + entry.targetSize + entry.displaySize, entry.headingSize);
    return link;
}

NoteFileParts NoteFileParts::of(std::string_view content, bool withLinks) {
    NoteFileParts parts;
    // The body is read where it stands in the note, never copied.
    if (const std::optional<Frontmatter> frontmatter = Frontmatter::read(content)) {
        parts.title = frontmatter->title();
        parts.tags = frontmatter->tags();
        parts.frontmatter = JSONValue::fromYAML(YAMLValue(frontmatter->values));
    }
    if (withLinks) {
        // Each link joins the list as the parser finds it: the links are never all held as
        // separate strings, which a big note's hundreds of thousands would scatter over memory.
        NoteLinkList& links = parts.links.emplace();
        LinkParsing::forEachWikilink(content, [&](Wikilink&& link) { links.add(link); });
        links.shrinkToFit();
    }
    return parts;
}

NoteFileKey NoteFileKey::of(const struct stat& facts) {
    return NoteFileKey{static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino), static_cast<std::int64_t>(facts.st_size),
                       static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec,
                       static_cast<std::int64_t>(facts.st_ctim.tv_sec) * 1'000'000'000 + facts.st_ctim.tv_nsec};
}

std::shared_ptr<const NoteFileParts> NoteRecordCache::find(const std::string& path, const NoteFileKey& key) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end() || !(found->second.key == key)) return nullptr;
    return found->second.parts;
}

void NoteRecordCache::keep(const std::string& path, const struct stat& before, const struct stat& after, std::shared_ptr<const NoteFileParts> parts,
                           std::int64_t lookedAtNs) {
    const NoteFileKey key = NoteFileKey::of(before);
    if (!(NoteFileKey::of(after) == key)) return;
    if (!FileStamp::settledAt(key.modifiedNanoseconds, key.changedNanoseconds, lookedAtNs)) return;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity && !entries_.contains(path)) entries_.clear();
    entries_.insert_or_assign(path, Entry{key, std::move(parts)});
}

std::size_t NoteRecordCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace welmora
