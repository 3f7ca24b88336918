#include "server/vault_service.hpp"
#include "server/vault_service_detail.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/support/freed_memory.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/index_parts.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/index_update.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace welmora {

using namespace vault_service_detail;

void VaultService::ensureIndexed() const {
    if (indexKeeper_) {
        // The keeper's indexes are always there; only the paths of a change it could not look
        // at (for want of descriptors or memory) are looked at again.
        if (!hasUnseenPaths_.load(std::memory_order_acquire)) return;
        auto& self = const_cast<VaultService&>(*this);
        std::lock_guard lock(self.writeMutex_);
        if (!self.unseenPaths_.empty()) self.updateIndexes({});
        return;
    }
    if (indexed_.load(std::memory_order_acquire)) return;
    // The indexes are what the service knows of its folder, read when first needed: the reading
    // changes nothing a caller sees, so it is done from any operation, const or not. Readers
    // arriving meanwhile wait on the change lock, then find the indexes in place.
    auto& self = const_cast<VaultService&>(*this);
    std::lock_guard lock(self.writeMutex_);
    if (indexed_.load(std::memory_order_relaxed)) return;
    self.rebuildAll(true);
    self.indexed_.store(true, std::memory_order_release);
}

void VaultService::rebuildAll(bool fromCache) {
    // Built aside while reads go on with the old indexes, swapped in at once, and the old ones
    // released after the lock.
    std::unique_ptr<Vault> vault;
    LinkIndex links;
    TagIndex tags;
    std::unique_ptr<SearchIndex> search;
    FileStamps stamps;
    Reading reading;
    bool unsaved = false;
    if (cache_) {
        IndexCache::Indexes made = fromCache ? cache_->open(root_) : cache_->read(root_);
        vault = std::move(made.vault);
        links = std::move(made.links);
        tags = std::move(made.tags);
        search = std::move(made.search);
        stamps = std::move(made.stamps);
        reading = {made.notesRead, made.fromCache};
        unsaved = made.unsaved;
    } else {
        vault = std::make_unique<Vault>(root_);
        search = std::make_unique<SearchIndex>();
        rebuildIndexes(*vault, links, tags, *search);
        reading.notesRead = vault->notes().size();
    }
    std::unique_lock lock(mutex_);
    std::swap(vault_, vault);
    std::swap(linkIndex_, links);
    std::swap(tagIndex_, tags);
    std::swap(searchIndex_, search);
    indexedAt_ = std::chrono::system_clock::now();
    ++generation_;
    lock.unlock();
    stamps_ = std::move(stamps);
    reading_ = reading;
    unsaved_ = unsaved;
    // A whole reading is kept at once, so that a run that ends without a clean stop still
    // leaves it for the next.
    if (unsaved_ && !reading.fromCache) keepIndexesAside();
    if (reading.fromCache) IndexCache::handBackMemory();
}

void VaultService::keepIndexes() {
    if (indexKeeper_ || !cache_ || !unsaved_ || !indexed_.load(std::memory_order_acquire) || !vault_ || !searchIndex_) return;
    if (cache_->save(*vault_, linkIndex_, tagIndex_, *searchIndex_, stamps_)) unsaved_ = false;
}

void VaultService::keepIndexesAside() {
    {
        std::lock_guard wake(keeperMutex_);
        keepWanted_ = true;
    }
    keeperWake_.notify_one();
}

void VaultService::saveIndexCache() {
    std::lock_guard lock(writeMutex_);
    keepIndexes();
}

VaultService::Reading VaultService::lastReading() const {
    std::lock_guard lock(writeMutex_);
    return reading_;
}

void VaultService::adopt(const IndexSet& set) {
    std::unique_lock lock(mutex_);
    if (set.sequence <= shared_.sequence) return;
    // The set this one replaces goes after the lock: its maker may free it elsewhere.
    IndexSet previous = std::exchange(shared_, set);
    indexedAt_ = shared_.madeAt;
    ++generation_;
    lock.unlock();
}

void VaultService::updateIndexes(std::vector<std::string> relativePaths, std::vector<NoteText> known,
                                 std::shared_ptr<const NoteFileParts>* parts) {
    if (indexKeeper_) {
        // The keeper brings its indexes up to date and hands the set made to adopt before it
        // returns, so this change is in the indexes its answer reads. The paths of an earlier
        // change it could not look at go along.
        relativePaths.insert(relativePaths.end(), std::make_move_iterator(unseenPaths_.begin()), std::make_move_iterator(unseenPaths_.end()));
        unseenPaths_.clear();
        try {
            indexKeeper_->update(relativePaths);
            hasUnseenPaths_.store(false, std::memory_order_release);
        } catch (const std::exception& error) {
            // Looked at again at the next operation; the change itself stands on disk (a write is
            // made by now, and is answered so).
            if (const auto* io = dynamic_cast<const IOError*>(&error); !io || !io->isTemporary())
                std::cerr << "welmora: the indexes could not be brought up to date (" << error.what() << "); they are looked at again\n";
            unseenPaths_ = std::move(relativePaths);
            hasUnseenPaths_.store(true, std::memory_order_release);
        }
        return;
    }
    try {
        updateIndexesNow(std::move(relativePaths), std::move(known), parts);
    } catch (const std::exception& error) {
        // The paths could not be looked at or read (for want of descriptors or memory, or the
        // disk failed). The change that asked for the update stands on disk (a write is made by
        // now, and is answered so), so the indexes are read whole again at the next operation,
        // rather than left without it.
        if (const auto* io = dynamic_cast<const IOError*>(&error); !io || !io->isTemporary())
            std::cerr << "welmora: the indexes could not be brought up to date (" << error.what() << "); they are read again\n";
        indexed_.store(false, std::memory_order_release);
    }
}

void VaultService::updateIndexesNow(std::vector<std::string> relativePaths, std::vector<NoteText> known,
                                    std::shared_ptr<const NoteFileParts>* recordParts) {
    // Everything slow happens before the readers' lock: looking at the paths, reading and
    // splitting the notes, the full-text rows (that index locks itself), parsing their links and
    // tags, and, when the same notes stay, where the changed notes' links lead, so that the hold
    // only moves their backlinks. When notes come or go, the hold also places the new list and
    // resolves again the links that may name a note that came or went.
    const std::optional<std::string> written = known.empty() ? std::nullopt : std::optional<std::string>(known.front().note.relativePath);
    std::optional<IndexUpdate> read = IndexUpdate::read(*vault_, std::move(relativePaths), std::move(known));
    if (!read) {
        // A batch that touches much of the vault costs less as one rebuild.
        rebuildAll();
        return;
    }
    IndexUpdate& reading = *read;
    if (reading.empty()) return;
    const Vault::Change& change = reading.change;
    std::vector<NoteText>& changed = reading.changed;
    searchIndex_->update(changed, change.removed);

    // The written note's record takes its links from the parse that finds them for the index.
    std::optional<std::size_t> mine;
    for (std::size_t i = 0; recordParts != nullptr && written && i < changed.size(); ++i) {
        if (changed[i].note.relativePath == *written && changed[i].content) mine = i;
    }
    NoteLinkList recordLinks;
    IndexParts::WikilinkVisitor keepLink;
    if (mine) keepLink = [&, at = *mine](std::size_t i, const Wikilink& link) {
        if (i == at) recordLinks.add(link);
    };
    IndexParts parts = IndexParts::of(changed, keepLink);
    if (mine) {
        try {
            *recordParts = std::make_shared<const NoteFileParts>(NoteFileParts::of(changed[*mine].content->frontmatter, std::move(recordLinks)));
        } catch (const std::bad_alloc&) {
            // The record makes its parts from the text itself; the indexes go on.
        }
    }
    std::vector<std::optional<LinkIndex::Parsed>>& parsed = parts.links;
    std::optional<LinkIndex::Prepared> linkMoves;
    if (!change.listChanged()) linkMoves = linkIndex_.prepare(vault_->notes(), changed, change.removed, std::move(parsed));
    std::vector<std::vector<std::string>>& tags = parts.tags;
    std::unique_lock lock(mutex_);
    vault_->apply(change);
    if (linkMoves)
        linkIndex_.update(vault_->notes(), changed, change.removed, std::move(*linkMoves));
    else
        linkIndex_.update(vault_->notes(), changed, change.removed, std::move(parsed));
    tagIndex_.update(changed, change.removed, std::move(tags));
    indexedAt_ = std::chrono::system_clock::now();
    ++generation_;
    lock.unlock();
    for (const std::string& path : change.removed) stamps_.erase(path);
    for (const NoteText& entry : changed) stamps_.insert_or_assign(entry.note.relativePath, entry.stamp);
    unsaved_ = true;
}

void VaultService::touched(std::vector<std::string>& paths, const fs::path& url, const std::string& relativePath) const {
    paths.push_back(relativePath);
    if (std::optional<std::string> real = Vault::relativePath(url, root_); real && *real != relativePath) paths.push_back(*real);
}

void VaultService::updateIndexesFor(const fs::path& url, const std::string& relativePath) {
    std::vector<std::string> paths;
    touched(paths, url, relativePath);
    updateIndexes(std::move(paths));
}

std::shared_ptr<const NoteFileParts> VaultService::updateIndexesAfterWrite(const Located& located, std::string_view text,
                                                                          const struct stat& facts, std::int64_t writtenAtNs) {
    std::vector<std::string> paths;
    touched(paths, located.url, located.relativePath);
    // The text is taken as written only while the file at hand is the one written (its facts
    // were had, and its size is the text's); else the note is read back as any other.
    std::vector<NoteText> known;
    if (facts.st_ino != 0 && S_ISREG(facts.st_mode) && static_cast<std::uint64_t>(facts.st_size) == text.size()) {
        try {
            NoteText entry(Note{located.url, located.relativePath}, std::nullopt);
            // As a read of the file gives it: text that is not UTF-8 is no note's content.
            if (text::isValidUTF8(text)) entry.content = Frontmatter::parseOwned(std::string(text));
            entry.stamp = FileStamp::of(facts, writtenAtNs);
            known.push_back(std::move(entry));
        } catch (const std::bad_alloc&) {
            known.clear();
        }
    }
    std::shared_ptr<const NoteFileParts> parts;
    updateIndexes(std::move(paths), std::move(known), &parts);
    // Parsing a big note takes several times its size in small pieces, freed by now but kept by
    // the allocator for as long as the server runs, unless handed back.
#ifdef __GLIBC__
    if (text.size() >= kBigNote) freed_memory::handBack();
#endif
    if (parts) {
        try {
            noteParts_.keepWritten(located.relativePath, NoteFileKey::of(facts), parts, text);
        } catch (const std::bad_alloc&) {
            // The next read parses the note.
        }
    }
    return parts;
}

void VaultService::reindex() {
    std::lock_guard lock(writeMutex_);
    if (indexKeeper_) {
        indexKeeper_->rebuild();
        return;
    }
    if (!indexed_.load(std::memory_order_relaxed)) return;
    try {
        rebuildAll();
    } catch (const IOError& error) {
        if (!error.isTemporary()) throw;
        // Read again at the next operation: the indexes as they were are no reading of the
        // folder as it is now.
        indexed_.store(false, std::memory_order_release);
    }
}

void VaultService::update(const std::vector<std::string>& relativePaths) {
    // These are the vault's own names (the watcher's and the window's), taken as they are:
    // standardizing them as a client's text would trim " note.md" into another note. Only a
    // name that could leave the vault folder is dropped.
    std::vector<std::string> paths;
    for (const std::string& path : relativePaths) {
        bool inside = !path.empty() && path.front() != '/';
        for (std::size_t start = 0; inside && start <= path.size();) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            const std::string_view part = std::string_view(path).substr(start, slash - start);
            inside = !part.empty() && part != "." && part != "..";
            start = slash + 1;
        }
        if (inside) paths.push_back(path);
    }
    std::lock_guard lock(writeMutex_);
    // Indexes never read need no update: the first reading sees the files as they are then.
    if (indexKeeper_ || indexed_.load(std::memory_order_relaxed)) updateIndexes(std::move(paths));
}

}  // namespace welmora
