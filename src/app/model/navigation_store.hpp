#pragma once
// NavigationStore: the lists the sidebar and the inspector offer for finding notes: the pinned
// and recent notes (stored per vault), the search query and its results, the tags and the notes
// of the chosen tag, and what belongs to the selected note: the notes sharing its tags, its links
// that lead nowhere, and the other notes' names found in its text without a link, with the
// language model's filter of those.
//
// Threading: every member runs on the main thread, and every change is delivered there. The
// lists are stored and the mentions filtered on the owner's worker; the unlinked mentions are
// found on a thread of the store's own, so that neither the main thread nor the owner's worker
// (its reloads, its note operations) ever waits for a long note's search. Their answers come
// back as the owner's posted operations, which the owner drops once it has gone, and the store
// adds its own liveness token. A search still running when the note or the vault changes is
// asked to stop, and its answer is dropped. It reads the open vault and its indexes from the
// owner's vault session, and the selected note from its editing session.
#include "app/model/serial_worker.hpp"
#include "app/model/sidebar_store.hpp"
#include "app/model/store_owner.hpp"
#include "app/model/subscription.hpp"
#include "app/model/vault_session.hpp"
#include "kit/support/preferences.hpp"
#include "kit/vault/mention_scanner.hpp"
#include "kit/vault/note.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace welmora {

class EditingSession;

class NavigationStore {
public:
    // What changed: the pinned list, the recent list, the search field's text, the search
    // results, the chosen tag, the selected note's unlinked mentions, their filtered list,
    // whether the filter runs, and whether the search for mentions runs.
    enum class Change {
        pinnedPaths,
        recentPaths,
        searchQuery,
        searchResults,
        activeTag,
        unlinkedMentions,
        filteredMentions,
        filteringMentions,
        findingMentions,
        relatedByTag,
    };

    // What the store takes from its owner.
    struct Context {
        // The filter's answer comes back as one of its operations; its status line.
        StoreOwner& owner;
        // The configured language model, for the mention filter.
        const LanguageModelSource& languageModels;
        // The open vault and its indexes (and where the names a search made are kept).
        VaultSession& session;
        // The selected note, and the selection of a search result.
        EditingSession& editing;
        SerialWorker& worker;
        // Where each vault's pinned and recent lists are stored.
        Preferences preferences;
    };

    // A note sharing tags with the selected one, and how many distinct tags they share.
    struct RelatedNote {
        Note note;
        std::size_t shared = 0;
        friend bool operator==(const RelatedNote&, const RelatedNote&) = default;
    };

    static constexpr std::size_t kRecentLimit = 20;
    static constexpr std::size_t kRecentShown = 12;
    // How many of the notes sharing tags with the selected one are worked out, best first,
    // until the whole list is asked for (showAllRelated).
    static constexpr std::size_t kRelatedFirst = 50;

    explicit NavigationStore(Context context);
    ~NavigationStore();
    NavigationStore(const NavigationStore&) = delete;
    NavigationStore& operator=(const NavigationStore&) = delete;

    // Calls `fn` after each change, once the owner's operation under way ends (see hold).
    Subscription observe(std::function<void(Change)> fn) { return signal_.observe(std::move(fn)); }
    // The owner's operations: the changes made meanwhile are delivered when the outermost ends.
    void hold() { signal_.hold(); }
    void release() { signal_.release(); }

    // ---- state ----
    const std::vector<std::string>& pinnedPaths() const { return pinnedPaths_; }
    const std::vector<std::string>& recentPaths() const { return recentPaths_; }
    const std::string& searchQuery() const { return searchQuery_; }
    const std::vector<SearchResult>& searchResults() const { return searchResults_; }
    const std::optional<std::string>& activeTag() const { return activeTag_; }
    // The selected note's unlinked mentions, as last found (empty while the first search for a
    // newly selected note runs).
    const std::vector<Mention>& unlinkedMentions() const { return unlinkedMentions_; }
    // Whether a search for the selected note's unlinked mentions runs.
    bool findingMentions() const { return findingMentions_; }
    const std::optional<std::vector<Mention>>& filteredMentions() const { return filteredMentions_; }
    bool filteringMentions() const { return filteringMentions_; }
    // The search query trimmed of spaces and tabs is not empty.
    bool isSearching() const;

    // The lists below are worked out on each call; they are empty without a vault (or without
    // a selection where they belong to the selected note). Stored paths that name no note any
    // more stay stored and are skipped here.
    // The pinned notes in the order they were pinned.
    std::vector<Note> pinnedNotes() const;
    // The recent notes but the selected one, newest first: the first 12 such paths, of which
    // those that still name a note.
    std::vector<Note> recentNotes() const;
    // The other notes sharing at least one tag with the selected note: most shared tags first,
    // then by name in natural order, then in vault order. Worked out off the main thread when a
    // note is loaded and when the vault changes (a large vault's notes are many to compare and
    // sort): the first kRelatedFirst of them, or all once asked for; empty while the first
    // answer for a newly loaded note is on its way (findingRelated), the last answer meanwhile
    // after a change of the vault.
    const std::vector<RelatedNote>& relatedByTag() const { return related_; }
    // How many notes share tags with the selected one, all of them.
    std::size_t relatedByTagCount() const { return relatedCount_; }
    bool findingRelated() const { return findingRelated_; }
    // The wikilink targets of the selected note that name no note, in document order, each once
    // whatever its letter case (spelled as first written). Worked out once for each note shown
    // and each reading of the vault.
    const std::vector<std::string>& unresolvedLinks() const;
    // Every tag of the vault with its number of notes, in natural order of the tags.
    std::vector<TagCount> tagCounts() const;
    // The notes of `activeTag` (or of a tag nested below it), in natural order of their names.
    std::vector<Note> activeTagNotes() const;

    // ---- operations ----
    void setSearchQuery(const std::string& query);
    // Searches the open vault for the query (up to 50 results); empty while not searching.
    void runSearch();
    void openSearchResult(const SearchResult& result);
    // Pins the note at the end of the pinned list, or unpins it; stored for the vault.
    void togglePin(const Note& note);
    // Shows the notes of a tag (normalized; an empty tag does nothing) and empties the search
    // field.
    void selectTag(const std::string& tag);
    // Back from a tag's notes to the sidebar's lists.
    void clearActiveTag();
    // Asks the configured language model which unlinked mentions of the selected note are
    // genuine, in the background; without a provider, a selection or mentions it does nothing.
    // A result for a note that is no longer selected is dropped.
    void filterMentionsWithAI();
    // Works out the whole list of notes sharing tags with the selected one (in the background),
    // for this note and until another is loaded.
    void showAllRelated();

    // ---- the owner's events ----
    // A vault was opened: its stored lists replace the previous vault's.
    void vaultOpened(const std::string& vaultID);
    // A note was selected: it goes first in the recent list, which is stored.
    void noteOpened(const std::string& relativePath);
    // Notes were moved (renamed, or into another folder), each from `first` to `second`, in this
    // order: a pinned or recent note keeps its place in its list under its new path.
    void notesMoved(const std::vector<std::pair<std::string, std::string>>& moves);
    // A note was loaded into the editor: its mentions and their filtered list go, and its
    // mentions are looked for anew.
    void noteLoaded();
    // Looks for the selected note's unlinked mentions and the notes sharing its tags again (the
    // vault changed), in the background; the lists shown stay until the answers.
    void refreshMentions();

private:
    using Hold = StoreHold<NavigationStore>;
    template <typename T>
    void set(Change change, T& member, T value);
    // Stores the pinned and recent lists of the open vault, in order on the worker; a vault
    // opened meanwhile reads them from here.
    void storeSidebar();
    // Runs a step on the main thread as one of the owner's operations, unless the owner or the
    // store has gone meanwhile. Made on the main thread; called from any.
    std::function<void(std::function<void()>)> poster() const;
    // Works out the notes sharing tags with the selected one, in the background.
    void refreshRelated();

    Context context_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    HeldSignal<Change> signal_;

    std::string vaultID_;
    std::vector<std::string> pinnedPaths_;
    std::vector<std::string> recentPaths_;
    std::string searchQuery_;
    std::vector<SearchResult> searchResults_;
    std::optional<std::string> activeTag_;
    std::vector<Mention> unlinkedMentions_;
    std::optional<std::vector<Mention>> filteredMentions_;
    bool filteringMentions_ = false;
    // The running AI mention filter: each start takes the next number; only the latest one's
    // end clears `filteringMentions`.
    std::uint64_t mentionFilterRun_ = 0;
    // The search for mentions under way: each start takes the next number; only the latest
    // one's answer is shown. Its stop source asks it to end early.
    bool findingMentions_ = false;
    std::uint64_t mentionRun_ = 0;
    std::shared_ptr<std::stop_source> mentionStop_;
    // The notes sharing tags with the selected one: the first kRelatedFirst or all of them
    // (`relatedWhole_`), how many there are, and the working out under way (only the latest
    // run's answer is shown).
    std::vector<RelatedNote> related_;
    std::size_t relatedCount_ = 0;
    bool relatedWhole_ = false;
    bool findingRelated_ = false;
    std::uint64_t relatedRun_ = 0;
    std::shared_ptr<std::stop_source> relatedStop_;
    // The selected note's unresolved links and the note they were worked out for; worked out
    // again after every note loaded and every reading of the vault (refreshMentions).
    mutable std::vector<std::string> unresolved_;
    mutable std::optional<std::string> unresolvedNote_;
    // Where the searches run, one after another (a search asked to stop ends within
    // milliseconds), and where the related notes are worked out. Declared last: they stop, and
    // join their threads, before the rest goes.
    SerialWorker mentionWorker_;
    SerialWorker relatedWorker_;
    // The lists last handed to the worker for storing, with their vault id.
    std::optional<std::pair<std::string, SidebarStore::State>> lastSidebarWrite_;
};

}  // namespace welmora
