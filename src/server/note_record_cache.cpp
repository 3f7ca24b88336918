/*
 * Keeps the title, tags, frontmatter and links parsed from each note, by path, under the file's
 * device, inode, size and modification and change times, so that a note read again unchanged is
 * not parsed again. Parts from a read come in through keep, only when the facts before and after
 * the read agree and the file had settled. Parts from a write come in through keepWritten with a
 * digest of the text; find then asks for matching content until the file settles, and then drops
 * the digest. expectWritten registers a write's text before its rename, and find waits on
 * `parsed_` for it until ended publishes the parts once and wakes the readers. One mutex guards
 * both maps.
 */
#include "server/note_record_cache.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/link_extraction.hpp"
#include "kit/markdown/yaml_value.hpp"
#include "kit/vault/file_stamp.hpp"

#include <functional>
#include <utility>

namespace welmora {
namespace {

void withFrontmatter(NoteFileParts& parts, const Frontmatter& frontmatter) {
    parts.title = frontmatter.title();
    parts.tags = frontmatter.tags();
    parts.frontmatter = JSONValue::fromYAML(YAMLValue(frontmatter.values));
}

// What tells a text apart from the one a write kept parts for, with its size: a changed text
// keeps the digest only by chance (one in 2^64).
std::size_t digestOf(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

void NoteLinkList::add(const Wikilink& link) {
    const std::string display = link.displayText();
    // Example: with `text_` 10 long, a link with target "a", shown text "b" and heading "h" gets
    // start 10 and sizes 1, 1 and 1. A missing heading is stored as `noHeading`, so an empty
    // heading (size 0) stays distinct from none.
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
    // The views point into `text_`, so a later add, which may reallocate it, leaves links taken
    // earlier dangling.
    Link link{text.substr(entry.start, entry.targetSize), text.substr(entry.start + entry.targetSize, entry.displaySize), std::nullopt};
    if (entry.headingSize != noHeading) link.heading = text.substr(entry.start + entry.targetSize + entry.displaySize, entry.headingSize);
    return link;
}

NoteFileParts NoteFileParts::of(std::string_view content, bool withLinks) {
    NoteFileParts parts;
    // The body is read where it stands in the note, never copied.
    if (const std::optional<Frontmatter> frontmatter = Frontmatter::read(content)) withFrontmatter(parts, *frontmatter);
    if (withLinks) {
        // Each link joins the list as the parser finds it: the links are never all held as
        // separate strings, which a big note's hundreds of thousands would scatter over memory.
        NoteLinkList& links = parts.links.emplace();
        LinkParsing::forEachWikilink(content, [&](Wikilink&& link) { links.add(link); });
        links.shrinkToFit();
    }
    return parts;
}

NoteFileParts NoteFileParts::of(const std::optional<Frontmatter>& frontmatter, NoteLinkList links) {
    NoteFileParts parts;
    if (frontmatter) withFrontmatter(parts, *frontmatter);
    links.shrinkToFit();
    parts.links = std::move(links);
    return parts;
}

NoteFileKey NoteFileKey::of(const struct stat& facts) {
    // Each time becomes nanoseconds: tv_sec 3 with tv_nsec 5 gives 3'000'000'005.
    return NoteFileKey{static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino), static_cast<std::int64_t>(facts.st_size),
                       static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec,
                       static_cast<std::int64_t>(facts.st_ctim.tv_sec) * 1'000'000'000 + facts.st_ctim.tv_nsec};
}

std::shared_ptr<const NoteFileParts> NoteRecordCache::find(const std::string& path, const NoteFileKey& key,
                                                          std::optional<std::string_view> content, std::int64_t lookedAtNs) {
    std::optional<std::size_t> written;
    std::shared_ptr<const NoteFileParts> parts;
    std::shared_ptr<Pending> expected;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(path);
        // An entry counts only on an exact key match; failing that, a write's pending text of the
        // same size as the content may answer instead.
        if (found != entries_.end() && found->second.key == key) {
            written = found->second.written;
            parts = found->second.parts;
        } else if (const auto pending = pending_.find(path); content && pending != pending_.end() && pending->second->size == content->size()) {
            expected = pending->second;
        } else {
            return nullptr;
        }
    }
    if (expected) {
        // A write's text being parsed: when the content is that text, its parts are these.
        if (digestOf(*content) != expected->digest) return nullptr;
        std::unique_lock lock(mutex_);
        // The shared_ptr keeps the Pending alive after ended erases it from `pending_`. Its parts
        // are null when the parse ended without them, and the caller then parses for itself.
        parsed_.wait(lock, [&] { return expected->done; });
        return expected->parts;
    }
    // Parts kept by a read carry no digest and are given back on the key alone.
    if (!written) return parts;
    // The content is compared outside the lock: a big note's digest takes a while.
    if (!content || content->size() != static_cast<std::size_t>(key.size) || digestOf(*content) != *written) return nullptr;
    if (FileStamp::settledAt(key.modifiedNanoseconds, key.changedNanoseconds, lookedAtNs)) {
        // The file is the text written and can no longer change without its key showing it.
        std::lock_guard lock(mutex_);
        // The entry may have been replaced between the two locks; the digest is dropped only if it
        // is still the same parts at the same key.
        if (const auto found = entries_.find(path); found != entries_.end() && found->second.key == key && found->second.parts == parts) {
            found->second.written.reset();
        }
    }
    return parts;
}

void NoteRecordCache::keepWritten(const std::string& path, const NoteFileKey& key, std::shared_ptr<const NoteFileParts> parts,
                                  std::string_view text) {
    // A key with inode 0, or a size other than the text's, cannot stand for this text, so nothing
    // is kept.
    if (key.inode == 0 || key.size != static_cast<std::int64_t>(text.size())) return;
    const std::size_t digest = digestOf(text);
    std::shared_ptr<Pending> expected;
    {
        std::lock_guard lock(mutex_);
        // At capacity, a new path clears the whole map rather than evicting one: with 50000
        // entries, a new path leaves just 1. An existing path is simply replaced.
        if (entries_.size() >= capacity && !entries_.contains(path)) entries_.clear();
        entries_.insert_or_assign(path, Entry{key, parts, digest});
        if (const auto pending = pending_.find(path); pending != pending_.end()) expected = pending->second;
    }
    // The parts end the pending parse only when that text is the one written; otherwise the hold's
    // destructor ends it without parts.
    if (expected && expected->size == text.size() && expected->digest == digest) ended(path, expected, std::move(parts));
}

NoteRecordCache::WrittenParse NoteRecordCache::expectWritten(const std::string& path, std::string_view text) {
    try {
        auto pending = std::make_shared<Pending>();
        pending->size = text.size();
        pending->digest = digestOf(text);
        std::string key = path;
        {
            std::lock_guard lock(mutex_);
            // A later expectWritten for the same path replaces the earlier hold; the identity
            // check in ended keeps the earlier one from erasing it.
            pending_.insert_or_assign(key, pending);
        }
        return WrittenParse(this, std::move(key), std::move(pending));
    } catch (const std::bad_alloc&) {
        return WrittenParse();
    }
}

void NoteRecordCache::ended(const std::string& path, const std::shared_ptr<Pending>& pending, std::shared_ptr<const NoteFileParts> parts) {
    {
        std::lock_guard lock(mutex_);
        // keepWritten and the hold's destructor may both end the same parse; the first one's parts
        // stand.
        if (pending->done) return;
        pending->done = true;
        pending->parts = std::move(parts);
        if (const auto found = pending_.find(path); found != pending_.end() && found->second == pending) pending_.erase(found);
    }
    parsed_.notify_all();
}

NoteRecordCache::WrittenParse::WrittenParse(WrittenParse&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), path_(std::move(other.path_)), pending_(std::move(other.pending_)) {}

NoteRecordCache::WrittenParse::~WrittenParse() {
    if (cache_ && pending_) cache_->ended(path_, pending_, nullptr);
}

void NoteRecordCache::keep(const std::string& path, const struct stat& before, const struct stat& after, std::shared_ptr<const NoteFileParts> parts,
                           std::int64_t lookedAtNs) {
    const NoteFileKey key = NoteFileKey::of(before);
    // Facts that differ after the read mean the file changed while it was read, so the parts may
    // mix versions.
    if (!(NoteFileKey::of(after) == key)) return;
    if (!FileStamp::settledAt(key.modifiedNanoseconds, key.changedNanoseconds, lookedAtNs)) return;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= capacity && !entries_.contains(path)) entries_.clear();
    entries_.insert_or_assign(path, Entry{key, std::move(parts), std::nullopt});
}

std::size_t NoteRecordCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace welmora
