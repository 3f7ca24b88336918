// The sidebar's and the inspector's lists: pins, recents, search, tags, related notes, unresolved
// links and unlinked mentions, with the AI mention filter and the linking of mentions.
#include "app/model/app_model.hpp"

#include "app/model/app_model_batch.hpp"
#include "app/model/sidebar_store.hpp"
#include "kit/ai/llm_config.hpp"
#include "kit/ai/mention_disambiguator.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/tag.hpp"
#include "kit/support/files.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/vault.hpp"

#include <algorithm>
#include <iterator>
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

std::vector<Note> AppModel::pinnedNotes() const { return resolved(session_.vault().get(), pinnedPaths_); }

std::vector<Note> AppModel::recentNotes() const {
    std::vector<std::string> shown;
    for (const std::string& path : recentPaths_) {
        if (shown.size() == kRecentShown) break;
        if (selectedNote_ && path == selectedNote_->relativePath) continue;
        shown.push_back(path);
    }
    return resolved(session_.vault().get(), shown);
}

std::vector<AppModel::RelatedNote> AppModel::relatedByTag() const {
    if (!selectedNote_ || !session_.vault() || !session_.tags()) return {};
    // Both tag lists come without repeats in code-point order, so one merge counts the shared.
    const std::vector<std::string> mine = session_.tags()->tags(*selectedNote_);
    if (mine.empty()) return {};
    struct Entry {
        RelatedNote related;
        std::string nameKey;
    };
    std::vector<Entry> entries;
    for (const Note& note : session_.vault()->notes()) {
        if (note.relativePath == selectedNote_->relativePath) continue;
        const std::vector<std::string> theirs = session_.tags()->tags(note);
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
        if (shared > 0) entries.push_back({{note, shared}, text::naturalSortKey(note.name())});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        if (x.related.shared != y.related.shared) return x.related.shared > y.related.shared;
        return x.nameKey < y.nameKey;
    });
    std::vector<RelatedNote> related;
    related.reserve(entries.size());
    for (Entry& entry : entries) related.push_back(std::move(entry.related));
    return related;
}

std::vector<std::string> AppModel::unresolvedLinks() const {
    if (!selectedNote_ || !session_.links()) return {};
    std::vector<std::string> targets;
    std::unordered_set<std::string> seen;  // lowercased
    for (const Wikilink& link : session_.links()->outgoingLinks(*selectedNote_)) {
        if (link.target.empty()) continue;
        if (session_.links()->resolve(link.target, &*selectedNote_)) continue;
        if (seen.insert(text::lowercase(link.target)).second) targets.push_back(link.target);
    }
    return targets;
}

std::vector<TagCount> AppModel::tagCounts() const { return session_.tags() ? session_.tags()->tagCounts() : std::vector<TagCount>{}; }

std::vector<Note> AppModel::activeTagNotes() const {
    if (!session_.tags() || !activeTag_) return {};
    return session_.tags()->notes(*activeTag_);
}

void AppModel::togglePin(const Note& note) {
    Batch batch(*this);
    auto pinned = pinnedPaths_;
    if (auto it = std::find(pinned.begin(), pinned.end(), note.relativePath); it != pinned.end()) {
        pinned.erase(it);
    } else {
        pinned.push_back(note.relativePath);
    }
    set(Field::pinnedPaths, pinnedPaths_, std::move(pinned));
    // The same queued write as the recent list's, so a vault opened again (or a later write of the
    // recent list) never brings back the lists from before the pin.
    storeSidebar();
}

void AppModel::openSearchResult(const SearchResult& result) { selectByPath(result.relativePath); }

void AppModel::selectTag(const std::string& tag) {
    std::string normalized = Tag::normalize(tag);
    if (normalized.empty()) return;
    Batch batch(*this);
    // The results stay as they were: with an empty query the sidebar no longer shows them.
    set(Field::searchQuery, searchQuery_, std::string());
    set(Field::activeTag, activeTag_, std::optional<std::string>(std::move(normalized)));
}

void AppModel::clearActiveTag() {
    Batch batch(*this);
    set(Field::activeTag, activeTag_, std::optional<std::string>());
}

// The AI settings as the settings window keeps them: the model's environment, its preferences
// file and what the keyring holds.
LLMConfig AppModel::llmConfig() const {
    LLMConfigSources sources;
    sources.environment = services_.environment;
    sources.preferences = std::make_shared<Preferences>(services_.preferences);
    sources.secrets = keyring_;
    return LLMConfig(std::move(sources));
}

bool AppModel::isLLMConfigured() const { return llmConfig().isConfigured(); }

void AppModel::storeLLMKey(LLMProviderKind kind, std::string key, std::function<void(bool)> done) {
    keyring_->store(std::move(key), std::string(secretAccount(kind)), std::move(done));
}

void AppModel::clearLLMKey(LLMProviderKind kind, std::function<void(bool)> done) {
    keyring_->erase(std::string(secretAccount(kind)), std::move(done));
}

void AppModel::refreshLLMKey(LLMProviderKind kind) { keyring_->fetch({std::string(secretAccount(kind))}); }

void AppModel::filterMentionsWithAI() {
    Batch batch(*this);
    std::shared_ptr<const LLMProvider> provider;
    try {
        provider = llmConfig().makeProvider();
    } catch (const LLMConfigError& e) {
        setStatus(e.what());
        return;
    }
    if (!provider || !selectedNote_ || unlinkedMentions_.empty()) return;
    const Note note = *selectedNote_;
    const std::vector<Mention> input = unlinkedMentions_;
    const std::uint64_t run = ++mentionFilterRun_;
    set(Field::filteringMentions, filteringMentions_, true);
    worker_.post([main = &main_, alive = std::weak_ptr<int>(alive_), this, provider, note, input, run] {
        // Never fails: without an answer the input comes back whole.
        auto kept = MentionDisambiguator::filter(input, note, *provider);
        main->post([alive, this, note, count = input.size(), kept = std::move(kept), run]() mutable {
            if (!alive.lock()) return;
            Batch batch(*this);
            if (run == mentionFilterRun_) set(Field::filteringMentions, filteringMentions_, false);
            // The answer belongs to the note it was asked for; another note shows its own list.
            if (!selectedNote_ || *selectedNote_ != note) return;
            std::string status = "Mentions: " + std::to_string(count) + " \u2192 " + std::to_string(kept.size()) +
                                 " genuine";
            set(Field::filteredMentions, filteredMentions_, std::optional<std::vector<Mention>>(std::move(kept)));
            setStatus(std::move(status));
        });
    });
}

void AppModel::linkMention(const Mention& mention) {
    if (!selectedNote_) return;
    Batch batch(*this);
    // The note's file is written below: an outside change the banner asks about is answered first.
    if (!settleOutsideChange()) {
        waitForAnswer([this, mention] { linkMention(mention); });
        return;
    }
    // Unsaved edits are part of what gets linked, so saving the result keeps them.
    std::optional<std::string> text =
        isDirty_ ? std::optional<std::string>(liveContent_) : files::tryReadTextFile(selectedNote_->url);
    if (!text) return;
    Frontmatter::Split split = Frontmatter::split(*text);
    MentionScanner::Linked result = MentionScanner::linkMentions(mention.name, split.body);
    if (result.linked < 1) return;
    std::string linked = split.yaml ? "---\n" + *split.yaml + "\n---\n" + result.body : std::move(result.body);
    // A failed save has set "Save failed: …"; the editor keeps its text.
    if (!writeSelected(linked)) return;
    set(Field::editorContent, editorContent_, linked);
    liveContent_ = linked;
    refreshEditorPage(true);
    set(Field::stats, stats_, DocStats(linked));
    // Reported once the reload has published its own "N notes", so the outcome stays visible.
    afterReload([this, status = "Linked " + std::to_string(result.linked) + " mention(s) of " + mention.name] {
        Batch batch(*this);
        setStatus(status);
    });
}

}  // namespace welmora
