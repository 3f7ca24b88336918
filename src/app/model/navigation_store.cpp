// The sidebar's and the inspector's lists: pins, recents, search, tags, related notes, unresolved
// links and unlinked mentions, with the AI mention filter.
#include "app/model/navigation_store.hpp"

#include "app/model/editing_session.hpp"

#include "kit/ai/llm_config.hpp"
#include "kit/ai/mention_disambiguator.hpp"
#include "kit/markdown/tag.hpp"
#include "kit/support/error.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/vault.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace welmora {

namespace {

std::vector<Note> resolved(const Vault* vault, const std::vector<std::string>& paths) {
    std::vector<Note> notes;
    if (!vault) return notes;
    for (const std::string& path : paths) {
        if (const Note* note = vault->note(path)) notes.push_back(*note);
    }
    return notes;
}

}  // namespace

NavigationStore::NavigationStore(Context context) : context_(std::move(context)) {}

NavigationStore::~NavigationStore() {
    alive_.reset();
    // The searches under way end early; the workers join them as they go.
    if (mentionStop_) mentionStop_->request_stop();
    if (relatedStop_) relatedStop_->request_stop();
}

template <typename T>
void NavigationStore::set(Change change, T& member, T value) {
    if (member == value) return;
    member = std::move(value);
    signal_.changed(change);
}

std::function<void(std::function<void()>)> NavigationStore::poster() const {
    return [owner = &context_.owner, alive = std::weak_ptr<int>(alive_)](std::function<void()> step) {
        owner->postOperation([alive, step = std::move(step)] {
            if (!alive.lock()) return;
            step();
        });
    };
}

bool NavigationStore::isSearching() const { return !text::trimView(searchQuery_).empty(); }

// ---- lists ----

std::vector<Note> NavigationStore::pinnedNotes() const { return resolved(context_.session.vault().get(), pinnedPaths_); }

std::vector<Note> NavigationStore::recentNotes() const {
    const std::optional<Note>& selected = context_.editing.selectedNote();
    std::vector<std::string> shown;
    for (const std::string& path : recentPaths_) {
        if (shown.size() == kRecentShown) break;
        if (selected && path == selected->relativePath) continue;
        shown.push_back(path);
    }
    return resolved(context_.session.vault().get(), shown);
}

namespace {

// The notes of `vault` but `selected` sharing a tag with it, best first: most shared tags, then
// by name in natural order, then in vault order; the first `wanted` of them (all when it is
// larger), and how many there are in all. The natural keys of names are made only for the notes
// that can reach the first `wanted`.
std::pair<std::vector<NavigationStore::RelatedNote>, std::size_t> relatedNotes(const Vault& vault, const TagIndex& tags,
                                                                                const Note& selected, std::size_t wanted,
                                                                                const std::stop_token& stop) {
    // Both tag lists come without repeats in code-point order, so one merge counts the shared.
    const std::vector<std::string> mine = tags.tags(selected);
    if (mine.empty()) return {};
    struct Candidate {
        std::size_t shared;
        std::size_t index;  // in vault order
        std::string nameKey;
    };
    const std::vector<Note>& notes = vault.notes();
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // A newer question (another note, another reading of the vault) ends this one early.
        if (i % 1024 == 0 && stop.stop_requested()) return {};
        const Note& note = notes[i];
        if (note.relativePath == selected.relativePath) continue;
        const std::vector<std::string> theirs = tags.tags(note);
        std::size_t shared = 0;
        auto a = mine.begin();
        auto b = theirs.begin();
        while (a != mine.end() && b != theirs.end()) {
            if (*a < *b) {
                ++a;
            } else if (*b < *a) {
                ++b;
            } else {
                ++shared, ++a, ++b;
            }
        }
        if (shared > 0) candidates.push_back({shared, i, {}});
    }
    const std::size_t total = candidates.size();
    wanted = std::min(wanted, total);
    if (wanted == 0) return {{}, total};
    // The notes with more shared tags than the last one wanted all come first; those with as many
    // compete by name.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) { return x.shared > y.shared; });
    const std::size_t threshold = candidates[wanted - 1].shared;
    const auto contenders = std::find_if(candidates.begin() + static_cast<std::ptrdiff_t>(wanted), candidates.end(),
                                         [threshold](const Candidate& c) { return c.shared < threshold; });
    for (auto it = candidates.begin(); it != contenders; ++it) it->nameKey = text::naturalSortKey(notes[it->index].name());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(wanted), contenders,
                      [](const Candidate& x, const Candidate& y) {
                          if (x.shared != y.shared) return x.shared > y.shared;
                          if (x.nameKey != y.nameKey) return x.nameKey < y.nameKey;
                          return x.index < y.index;
                      });
    std::vector<NavigationStore::RelatedNote> related;
    related.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) related.push_back({notes[candidates[i].index], candidates[i].shared});
    return {std::move(related), total};
}

}  // namespace

const std::vector<std::string>& NavigationStore::unresolvedLinks() const {
    const std::optional<Note>& selected = context_.editing.selectedNote();
    const LinkIndex* links = context_.session.links().get();
    if (!selected || !links) {
        unresolved_.clear();
        unresolvedNote_.reset();
        return unresolved_;
    }
    if (unresolvedNote_ == selected->relativePath) return unresolved_;
    std::vector<std::string> targets;
    std::unordered_set<std::string> seen;  // lowercased
    for (const Wikilink& link : links->outgoingLinks(*selected)) {
        if (link.target.empty()) continue;
        if (links->resolve(link.target, &*selected)) continue;
        if (seen.insert(text::lowercase(link.target)).second) targets.push_back(link.target);
    }
    unresolved_ = std::move(targets);
    unresolvedNote_ = selected->relativePath;
    return unresolved_;
}

std::vector<TagCount> NavigationStore::tagCounts() const {
    const TagIndex* tags = context_.session.tags().get();
    return tags ? tags->tagCounts() : std::vector<TagCount>{};
}

std::vector<Note> NavigationStore::activeTagNotes() const {
    const TagIndex* tags = context_.session.tags().get();
    if (!tags || !activeTag_) return {};
    return tags->notes(*activeTag_);
}

// ---- operations ----

void NavigationStore::setSearchQuery(const std::string& query) {
    Hold hold(*this);
    set(Change::searchQuery, searchQuery_, query);
}

void NavigationStore::runSearch() {
    Hold hold(*this);
    std::vector<SearchResult> results;
    if (isSearching() && context_.session.search()) results = context_.session.search()->search(searchQuery_, 50);
    set(Change::searchResults, searchResults_, std::move(results));
}

void NavigationStore::openSearchResult(const SearchResult& result) { context_.editing.selectByPath(result.relativePath); }

void NavigationStore::togglePin(const Note& note) {
    Hold hold(*this);
    auto pinned = pinnedPaths_;
    if (auto it = std::find(pinned.begin(), pinned.end(), note.relativePath); it != pinned.end()) {
        pinned.erase(it);
    } else {
        pinned.push_back(note.relativePath);
    }
    set(Change::pinnedPaths, pinnedPaths_, std::move(pinned));
    // The same queued write as the recent list's, so a vault opened again (or a later write of the
    // recent list) never brings back the lists from before the pin.
    storeSidebar();
}

void NavigationStore::selectTag(const std::string& tag) {
    std::string normalized = Tag::normalize(tag);
    if (normalized.empty()) return;
    Hold hold(*this);
    // The results stay as they were: with an empty query the sidebar no longer shows them.
    set(Change::searchQuery, searchQuery_, std::string());
    set(Change::activeTag, activeTag_, std::optional<std::string>(std::move(normalized)));
}

void NavigationStore::clearActiveTag() {
    Hold hold(*this);
    set(Change::activeTag, activeTag_, std::optional<std::string>());
}

void NavigationStore::filterMentionsWithAI() {
    Hold hold(*this);
    std::shared_ptr<const LLMProvider> provider;
    try {
        provider = context_.languageModels.languageModel();
    } catch (const LLMConfigError& e) {
        context_.owner.showStatus(e.what());
        return;
    }
    const std::optional<Note>& selected = context_.editing.selectedNote();
    if (!provider || !selected || unlinkedMentions_.empty()) return;
    const Note note = *selected;
    const std::vector<Mention> input = unlinkedMentions_;
    const std::uint64_t run = ++mentionFilterRun_;
    set(Change::filteringMentions, filteringMentions_, true);
    context_.worker.post([post = poster(), this, provider, note, input, run] {
        // Never fails: without an answer the input comes back whole.
        auto kept = MentionDisambiguator::filter(input, note, *provider);
        post([this, note, count = input.size(), kept = std::move(kept), run]() mutable {
            Hold hold(*this);
            if (run == mentionFilterRun_) set(Change::filteringMentions, filteringMentions_, false);
            // The answer belongs to the note it was asked for; another note shows its own list.
            const std::optional<Note>& selected = context_.editing.selectedNote();
            if (!selected || *selected != note) return;
            std::string status = "Mentions: " + std::to_string(count) + " \u2192 " + std::to_string(kept.size()) +
                                 " genuine";
            set(Change::filteredMentions, filteredMentions_, std::optional<std::vector<Mention>>(std::move(kept)));
            context_.owner.showStatus(std::move(status));
        });
    });
}

// ---- the owner's events ----

void NavigationStore::vaultOpened(const std::string& vaultID) {
    Hold hold(*this);
    vaultID_ = vaultID;
    // The lists this store stored last for the vault may still be on their way to the file.
    auto sidebar = lastSidebarWrite_ && lastSidebarWrite_->first == vaultID_
                       ? lastSidebarWrite_->second
                       : SidebarStore::load(context_.preferences, vaultID_);
    set(Change::pinnedPaths, pinnedPaths_, std::move(sidebar.pinned));
    set(Change::recentPaths, recentPaths_, std::move(sidebar.recent));
}

void NavigationStore::noteOpened(const std::string& relativePath) {
    Hold hold(*this);
    auto recent = recentPaths_;
    std::erase(recent, relativePath);
    recent.insert(recent.begin(), relativePath);
    if (recent.size() > kRecentLimit) recent.resize(kRecentLimit);
    set(Change::recentPaths, recentPaths_, std::move(recent));
    storeSidebar();
}

void NavigationStore::notesMoved(const std::vector<std::pair<std::string, std::string>>& moves) {
    if (moves.empty()) return;
    Hold hold(*this);
    auto follow = [&](std::vector<std::string> paths) {
        for (const auto& [from, to] : moves) {
            for (std::string& path : paths) {
                if (path == from) path = to;
            }
        }
        // A path listed twice now (the note was opened at its new path already) keeps its first
        // place.
        std::vector<std::string> kept;
        for (std::string& path : paths) {
            if (std::find(kept.begin(), kept.end(), path) == kept.end()) kept.push_back(std::move(path));
        }
        return kept;
    };
    auto pinned = follow(pinnedPaths_);
    auto recent = follow(recentPaths_);
    if (pinned == pinnedPaths_ && recent == recentPaths_) return;
    set(Change::pinnedPaths, pinnedPaths_, std::move(pinned));
    set(Change::recentPaths, recentPaths_, std::move(recent));
    storeSidebar();
}

void NavigationStore::noteLoaded() {
    Hold hold(*this);
    set(Change::filteredMentions, filteredMentions_, std::optional<std::vector<Mention>>{});
    // The mentions and related notes shown were another note's (or the same note's, read again
    // from its file).
    set(Change::unlinkedMentions, unlinkedMentions_, std::vector<Mention>{});
    relatedWhole_ = false;
    if (!related_.empty() || relatedCount_ != 0) {
        related_.clear();
        relatedCount_ = 0;
        signal_.changed(Change::relatedByTag);
    }
    refreshMentions();
}

void NavigationStore::showAllRelated() {
    if (relatedWhole_) return;
    Hold hold(*this);
    relatedWhole_ = true;
    if (related_.size() < relatedCount_) refreshRelated();
}

void NavigationStore::refreshRelated() {
    const std::uint64_t run = ++relatedRun_;
    if (relatedStop_) relatedStop_->request_stop();
    relatedStop_.reset();
    const std::optional<Note>& selected = context_.editing.selectedNote();
    const VaultSession& session = context_.session;
    if (!selected || !session.vault() || !session.tags()) {
        const bool wasFinding = findingRelated_;
        findingRelated_ = false;
        if (!related_.empty() || relatedCount_ != 0 || wasFinding) {
            related_.clear();
            relatedCount_ = 0;
            signal_.changed(Change::relatedByTag);
        }
        return;
    }
    if (!findingRelated_) {
        findingRelated_ = true;
        signal_.changed(Change::relatedByTag);
    }
    // Over the published vault and tags; a large vault's notes are many to compare and to sort by
    // name. The job holds them only while it runs, and a newer one stops it: indexes that nothing
    // else holds are the spare the vault's next change is made on (VaultIndexer), rather than a
    // copy.
    auto stop = std::make_shared<std::stop_source>();
    relatedStop_ = stop;
    relatedWorker_.post([post = poster(), this, run, stop, note = *selected, weakVault = std::weak_ptr<const Vault>(session.vault()),
                         weakTags = std::weak_ptr<const TagIndex>(session.tags()),
                         wanted = relatedWhole_ ? std::numeric_limits<std::size_t>::max() : kRelatedFirst]() mutable {
        if (stop->stop_requested()) return;
        std::shared_ptr<const Vault> vault = weakVault.lock();
        std::shared_ptr<const TagIndex> tags = weakTags.lock();
        if (!vault || !tags) return;  // another reading replaced them: a newer job follows
        auto [related, total] = relatedNotes(*vault, *tags, note, wanted, stop->get_token());
        vault.reset();
        tags.reset();
        if (stop->stop_requested()) return;
        post([this, run, related = std::move(related), total = total]() mutable {
            if (run != relatedRun_) return;
            Hold hold(*this);
            related_ = std::move(related);
            relatedCount_ = total;
            findingRelated_ = false;
            relatedStop_.reset();
            signal_.changed(Change::relatedByTag);
        });
    });
}

void NavigationStore::refreshMentions() {
    Hold hold(*this);
    // The unresolved links are worked out again when next asked for, the related notes now.
    unresolvedNote_.reset();
    refreshRelated();
    if (mentionStop_) mentionStop_->request_stop();
    mentionStop_.reset();
    const std::uint64_t run = ++mentionRun_;
    const std::optional<Note>& selected = context_.editing.selectedNote();
    const VaultSession& session = context_.session;
    if (!selected || !session.vault() || !session.links()) {
        set(Change::findingMentions, findingMentions_, false);
        set(Change::unlinkedMentions, unlinkedMentions_, std::vector<Mention>{});
        return;
    }
    // The search holds the published vault, links and names (made here, on the main thread, as
    // every reference to them is) and lets go of them on its thread; the names, when the session
    // has none yet, are made there and kept for the next search.
    auto stop = std::make_shared<std::stop_source>();
    mentionStop_ = stop;
    set(Change::findingMentions, findingMentions_, true);
    // While it waits its turn, the job holds the vault and links weakly: indexes every reader has
    // handed back are the spare the vault's next change is made on (VaultIndexer), which a weak
    // reference no longer reaches (SpareIndexes).
    mentionWorker_.post([post = poster(), this, run, stop, note = *selected, weakVault = std::weak_ptr<Vault>(session.vault()),
                         weakLinks = std::weak_ptr<LinkIndex>(session.links()), names = session.mentionNames()]() mutable {
        if (stop->stop_requested()) return;
        std::shared_ptr<Vault> vault = weakVault.lock();
        if (!vault) return;  // another reading replaced it: a newer search follows
        const bool madeNames = !names;
        if (madeNames) names = std::make_shared<const MentionScanner::NameTable>(*vault);
        // The links are held for the scan alone, not while the names are made (long on a large
        // vault): the update the vault's next change makes takes them as its spare meanwhile.
        if (stop->stop_requested()) return;
        std::shared_ptr<LinkIndex> links = weakLinks.lock();
        if (!links) return;
        std::vector<Mention> mentions;
        bool shortOfDescriptors = false;
        try {
            mentions = MentionScanner::unlinkedMentions(note, *vault, *links, names.get(), stop->get_token());
        } catch (const IOError& error) {
            if (!error.isTemporary()) throw;
            shortOfDescriptors = true;  // nothing is known of the note's mentions: none are listed
        }
        links.reset();
        if (stop->stop_requested()) return;
        post([this, run, madeNames, shortOfDescriptors, vault = std::move(vault), names = std::move(names),
              mentions = std::move(mentions)]() mutable {
            if (run != mentionRun_) return;
            Hold hold(*this);
            if (madeNames) context_.session.adoptMentionNames(vault.get(), std::move(names));
            mentionStop_.reset();
            if (shortOfDescriptors)
                context_.owner.showStatus("Could not look for unlinked mentions just now (out of file descriptors or memory)");
            set(Change::unlinkedMentions, unlinkedMentions_, std::move(mentions));
            set(Change::findingMentions, findingMentions_, false);
        });
    });
}

void NavigationStore::storeSidebar() {
    // Every selection and every pin stores the lists. Like every preferences write of the model,
    // the synced write of the file happens on the worker (in order, and before the model goes),
    // so the main thread never waits for the disk, and a later state never goes before an
    // earlier one.
    SidebarStore::State state{pinnedPaths_, recentPaths_};
    lastSidebarWrite_ = {vaultID_, state};
    context_.worker.postKept([preferences = context_.preferences, state = std::move(state), vaultID = vaultID_]() mutable {
        SidebarStore::save(preferences, state, vaultID);
    });
}

}  // namespace welmora
