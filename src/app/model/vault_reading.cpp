#include "app/model/vault_reading.hpp"

#include "kit/vault/index_cache.hpp"
#include "kit/vault/index_parts.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_watcher.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

namespace welmora {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> tagNamesOf(const TagIndex& tags) {
    std::vector<std::string> names;
    for (const TagCount& count : tags.tagCounts()) names.push_back(count.tag);
    return names;
}

// A path with a hidden component never names a note (a note linked to a file there is read
// again with every update anyway).
bool isHidden(std::string_view path) {
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start && path[start] == '.') return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

VaultReading::~VaultReading() = default;

namespace {

// What is made from the note list alone, on threads of its own beside the indexes: the file tree
// on one (on a large vault the longest of these steps), the note names and the names the search
// for mentions compares on another. Each thread fills only its own fields of
// the reading. Joined before the vault they read goes.
class ListsBeside {
public:
    explicit ListsBeside(VaultReading& loaded) : loaded_(loaded) {}
    ~ListsBeside() { joinQuietly(); }
    ListsBeside(const ListsBeside&) = delete;
    ListsBeside& operator=(const ListsBeside&) = delete;

    // Starts on `vault` (nothing: only joins what runs). What was started ends only when joined,
    // which must be before the vault goes. Never throws: a failure is given by the joins.
    void start(const Vault* vault) noexcept {
        joinQuietly();
        vault_ = vault;
        if (!vault) return;
        try {
            tree_ = std::thread([this, vault] {
                try {
                    loaded_.fileTree = std::make_shared<const std::vector<FileNode>>(FileTreeBuilder::build(vault->notes()));
                } catch (...) {
                    treeFailure_ = std::current_exception();
                }
            });
        } catch (...) {
            treeFailure_ = std::current_exception();
        }
        try {
            names_ = std::thread([this, vault] {
                try {
                    loaded_.nameCounts = std::make_shared<const NoteNames>(vault->notes());
                    loaded_.noteNames = loaded_.nameCounts->names();
                    loaded_.mentionNames = std::make_shared<const MentionScanner::NameTable>(*vault);
                    loaded_.mentionNames->prepare();
                } catch (...) {
                    namesFailure_ = std::current_exception();
                }
            });
        } catch (...) {
            namesFailure_ = std::current_exception();
        }
    }
    const Vault* vault() const { return vault_; }

    void joinNames() { join(names_, namesFailure_); }
    void joinTree() { join(tree_, treeFailure_); }

private:
    static void join(std::thread& thread, std::exception_ptr& failure) {
        if (thread.joinable()) thread.join();
        if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
    }
    void joinQuietly() {
        if (tree_.joinable()) tree_.join();
        if (names_.joinable()) names_.join();
        treeFailure_ = namesFailure_ = nullptr;
    }

    VaultReading& loaded_;
    const Vault* vault_ = nullptr;
    std::thread tree_;
    std::thread names_;
    std::exception_ptr treeFailure_;
    std::exception_ptr namesFailure_;
};

}  // namespace

void VaultReading::build(const fs::path& root, const IndexCache* cache, bool afresh,
                                 const std::function<void(VaultReading&)>& beside, ReadingProgress* progress) {
    whole = true;
    touched.clear();
    ListsBeside lists(*this);
    if (cache) {
        // Opening from the cache, the lists start as soon as the vault is walked, beside the
        // restoring of the indexes.
        IndexCache::Indexes made =
            afresh ? cache->read(root, progress)
                   : cache->open(root, [&lists](const Vault* walked) { lists.start(walked); }, progress);
        vault = std::move(made.vault);
        links = std::make_shared<LinkIndex>(std::move(made.links));
        tags = std::make_shared<TagIndex>(std::move(made.tags));
        search = std::move(made.search);
        stamps = std::move(made.stamps);
        notesRead = made.notesRead;
        fromCache = made.fromCache;
        unsaved = made.unsaved;
        changedSinceKept = std::move(made.changedSinceKept);
        fromKeptChanges = made.fromKeptChanges;
    } else {
        vault = std::make_shared<Vault>(root);
        links = std::make_shared<LinkIndex>();
        tags = std::make_shared<TagIndex>();
        search = std::make_shared<SearchIndex>();
        rebuildIndexes(*vault, *links, *tags, *search, nullptr, progress);
        notesRead = vault->notes().size();
    }
    if (lists.vault() != vault.get()) lists.start(vault.get());
    tagNames = tagNamesOf(*tags);
    vaultID = PublishConfig::vaultIDFor(vault->root());
    lists.joinNames();
    if (beside) beside(*this);
    lists.joinTree();
}

namespace {

// The note list after `change`: the spare brought forward, or a copy; with the lists made from
// it (the file tree, the note names, the names the search for mentions compares) made from the
// published ones for the touched paths only.
void updateNoteList(VaultReading& made, const VaultReading& base, const Vault::Change& change) {
    const Vault& before = *base.vault;
    if (base.spareVault) {
        // The spare, one change of the list behind (or none, a copy made ahead): that change
        // again, then this one.
        made.vault = base.spareVault;
        if (base.spareVaultBehind) made.vault->apply(base.spareVaultBehind->change);
        made.vault->apply(change);
    } else {
        made.vault = std::make_shared<Vault>(before, change);
    }
    if (base.mentionNames)
        made.mentionNames = std::make_shared<const MentionScanner::NameTable>(*base.mentionNames, before, change, *made.vault);
    made.fileTree = FileTreeBuilder::update(base.fileTree, change, *made.vault);
    made.nameCounts = base.nameCounts ? std::make_shared<const NoteNames>(*base.nameCounts, before, change, *made.vault)
                                      : std::make_shared<const NoteNames>(made.vault->notes());
    made.noteNames = made.nameCounts->names();
}

// The link and tag indexes after `reading`: the spare brought forward, or copies, updated for
// the changed notes.
void updateIndexes(VaultReading& made, const VaultReading& base, const IndexUpdate& reading) {
    const Vault& before = *base.vault;
    if (base.spareLinks && base.spareTags) {
        // The spare, one update behind the published indexes (or none, a copy made ahead): that
        // update again, then this one.
        made.links = base.spareLinks;
        made.tags = base.spareTags;
        if (base.spareBehind) {
            IndexParts behind = IndexParts::of(base.spareBehind->changed);
            made.links->update(before.notes(), base.spareBehind->changed, base.spareBehind->change.removed, std::move(behind.links));
            made.tags->update(base.spareBehind->changed, base.spareBehind->change.removed, std::move(behind.tags));
        }
    } else {
        made.links = std::make_shared<LinkIndex>(*base.links);
        made.tags = std::make_shared<TagIndex>(*base.tags);
    }
    // One parse of each changed note for both indexes.
    IndexParts parts = IndexParts::of(reading.changed);
    made.links->update(made.vault->notes(), reading.changed, reading.change.removed, std::move(parts.links));
    made.tags->update(reading.changed, reading.change.removed, std::move(parts.tags));
    made.tagNames = tagNamesOf(*made.tags);
}

}  // namespace

void VaultReading::update(const VaultReading& base, std::vector<std::string> paths, const IndexCache* cache) {
    std::erase_if(paths, [](const std::string& path) { return path.empty() || isHidden(path); });
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    std::optional<IndexUpdate> read = IndexUpdate::read(*base.vault, paths);
    if (!read) {
        build(base.vault->root(), cache, true);
        return;
    }
    whole = false;
    touched = std::move(paths);
    const Vault::Change& change = read->change;
    vaultID = base.vaultID;
    search = base.search;
    // The mention names belong to the note list: kept while it stays, made from the previous
    // ones when it changed (or afresh when first needed).
    if (!change.listChanged()) {
        mentionNames = base.mentionNames;
        nameCounts = base.nameCounts;
        spareVault = base.spareVault;
        spareVaultBehind = base.spareVaultBehind;
    }
    if (read->empty()) {
        vault = base.vault;
        links = base.links;
        tags = base.tags;
        tagNames = tagNamesOf(*tags);
        return;
    }
    // The full-text index locks itself: searches on the main thread see the rows before or
    // after a note's update, never half of it.
    search->update(read->changed, change.removed);
    if (change.listChanged())
        updateNoteList(*this, base, change);
    else
        vault = base.vault;
    updateIndexes(*this, base, *read);
    changes = std::make_shared<const IndexUpdate>(std::move(*read));
}

}  // namespace welmora
