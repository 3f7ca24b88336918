#include "app/model/app_model.hpp"

#include "app/model/app_model_batch.hpp"
#include "app/model/appearance_store.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/link_rewriter.hpp"
#include "kit/ai/llm_config.hpp"
#include "kit/pages/reader_page.hpp"
#include "kit/pages/sample_vault.hpp"
#include "kit/support/error.hpp"
#include "kit/support/files.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_watcher.hpp"

#include <algorithm>
#include <iostream>
#include <utility>

namespace welmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServerPortKey = "serverPort";
constexpr std::string_view kOnboardingKey = "welmora.hasSeenOnboarding";

std::string noteCountStatus(std::size_t count) { return std::to_string(count) + " notes"; }

}  // namespace

AppModel::AppModel(MainExecutor& main, Services services)
    : main_(main),
      services_(std::move(services)),
      keyring_(std::make_shared<Keyring>(services_.secrets, main_)),
      session_(main_, worker_),
      server_(AgentServerStore::Context{
          main_, worker_, keyring_, services_.environment,
          services_.preferences.integer(kServerPortKey).value_or(AgentServerStore::kDefaultPort),
          [this](const std::function<void()>& step) {
              Batch batch(*this);
              step();
          },
          [this]() -> std::optional<fs::path> {
              if (!session_.vault()) return std::nullopt;
              return session_.vault()->root();
          }}),
      publishing_(publishingHost(), services_.publishStore ? *services_.publishStore
                                                           : PublishConfigStore::persistent(services_.preferences, keyring_),
                  worker_),
      navigation_(navigationContext()) {
    // Fields in declaration order; only the preferences are read.
    appearance_ = AppearanceStore::load(services_.preferences);
    showOnboarding_ = !services_.preferences.boolean(kOnboardingKey).value_or(false);
    keyring_->onChange([this](const std::string& account) { keyringChanged(account); });
    session_.setOwnerHook([this](VaultSession::Change change) {
        switch (change) {
            case VaultSession::Change::vault: changed(Field::vault); break;
            case VaultSession::Change::fileTree: changed(Field::fileTree); break;
            case VaultSession::Change::opening: changed(Field::opening); break;
        }
    });
    session_.onReloaded([this](std::shared_ptr<Loaded> loaded) { finishReload(std::move(loaded)); });
    session_.onReloadFailed([this](std::string failure) {
        Batch batch(*this);
        setStatus(std::move(failure));
    });
    // A reload works out the unlinked mentions of the note selected when it starts.
    session_.setReloadPreparer([this]() -> std::function<void(Loaded&)> {
        if (!selectedNote_) return nullptr;
        return [selected = selectedNote_->relativePath](Loaded& loaded) { loaded.findMentions(loaded.vault->note(selected)); };
    });
    server_.initServer();
}

AppModel::~AppModel() {
    alive_.reset();
    // The keyring may outlive the model in a copy of its stores: it tells the model nothing more.
    keyring_->onChange(nullptr);
    // No background job runs and no watcher calls back once the model's state starts to go.
    // Site builds, deploys and sign-in are asked to stop (their git children are killed, the
    // sign-in's pause ends) and joined; a deploy still removes its staging folder.
    publishing_.stopJobs();
    worker_.stop();
    session_.stopWatching();
}

Subscription AppModel::observe(std::function<void(Field)> fn) { return observers_.add(std::move(fn)); }

void AppModel::changed(Field field) {
    if (std::find(pendingChanges_.begin(), pendingChanges_.end(), field) == pendingChanges_.end())
        pendingChanges_.push_back(field);
    if (batchDepth_ == 0) deliver();
}

void AppModel::deliver() {
    // Observers may call back into the model; what they change is delivered in a later round.
    ++batchDepth_;
    while (!pendingChanges_.empty()) {
        auto fields = std::exchange(pendingChanges_, {});
        for (Field field : fields) observers_.notify(field);
    }
    --batchDepth_;
}

std::optional<std::string> AppModel::vaultName() const {
    if (!session_.vault()) return std::nullopt;
    return session_.vault()->root().filename().string();
}

std::optional<fs::path> AppModel::baseURL() const {
    if (!selectedNote_) return std::nullopt;
    return selectedNote_->url.parent_path();
}

NavigationStore::Context AppModel::navigationContext() {
    return NavigationStore::Context{
        session_,
        worker_,
        mainPoster(),
        services_.preferences,
        [this]() -> const std::optional<Note>& { return selectedNote_; },
        [this](const std::string& path) { selectByPath(path); },
        [this] { return llmConfig().makeProvider(); },
        [this](std::string text) {
            Batch batch(*this);
            setStatus(std::move(text));
        },
    };
}

void AppModel::setStatus(std::string text) { set(Field::status, status_, std::move(text)); }

void AppModel::discard(std::shared_ptr<void> garbage) {
    if (garbage) worker_.post([garbage = std::move(garbage)]() mutable { garbage.reset(); });
}

// ---- vault lifecycle ----

void AppModel::open(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return;
    if (fs::is_directory(status)) {
        openVault(path);
    } else if (Note::isMarkdownPath(path.string())) {
        openVault(path.parent_path(), path);
    }
}

void AppModel::openVault(const fs::path& folder, const std::optional<fs::path>& select) {
    Batch batch(*this);
    switch (leaveCurrentNote()) {
        case Leave::failed: return;
        case Leave::wait: waitForAnswer([this, folder, select] { openVault(folder, select); }); return;
        case Leave::go: break;
    }
    pendingSwitch_ = nullptr;
    startOpen(folder, select, std::nullopt);
}

void AppModel::startOpen(const fs::path& folder, const std::optional<fs::path>& select,
                         std::optional<std::string> statusAfter) {
    releaseLock();
    const fs::path root = fs::absolute(folder).lexically_normal();
    std::optional<fs::path> wanted;
    if (select) wanted = fs::absolute(*select).lexically_normal();
    session_.startOpen(
        root,
        [wanted, store = publishing_.settings()](Loaded& loaded) {
            const auto& notes = loaded.vault->notes();
            if (wanted) {
                for (std::size_t i = 0; i < notes.size(); ++i) {
                    if (fs::absolute(notes[i].url).lexically_normal() == *wanted) {
                        loaded.selectIndex = i;
                        break;
                    }
                }
            }
            loaded.findMentions(loaded.selectIndex ? &notes[*loaded.selectIndex] : (notes.empty() ? nullptr : &notes.front()));
            loaded.publishConfig = store.load(loaded.vaultID);
        },
        [this, statusAfter = std::move(statusAfter)](std::shared_ptr<Loaded> loaded, std::optional<std::string> failure) {
            if (failure) {
                Batch batch(*this);
                setStatus(*failure);
                return;
            }
            finishOpen(std::move(loaded), statusAfter);
        });
}

void AppModel::finishOpen(std::shared_ptr<Loaded> loaded, std::optional<std::string> statusAfter) {
    if (!session_.isRequested(*loaded)) {
        discard(std::move(loaded));
        return;
    }
    Batch batch(*this);
    session_.endOpening();
    // Text typed while the folder was read is saved (or waited for) before the switch, too.
    switch (leaveCurrentNote()) {
        case Leave::failed: session_.abandonOpen(std::move(loaded)); return;
        case Leave::wait:
            waitForAnswer([this, loaded, statusAfter] { finishOpen(loaded, statusAfter); });
            return;
        case Leave::go: break;
    }
    pendingSwitch_ = nullptr;
    releaseLock();
    navigation_.offerMentions(std::move(loaded->mentions));

    // 1-3: the vault, its tree, its indexes and its watcher, replacing the previous ones whole.
    std::shared_ptr<Loaded> previous = session_.installOpened(*loaded);

    // 4: the note asked for, else the first note, else none.
    const auto& notes = session_.vault()->notes();
    std::optional<Note> selection;
    if (loaded->selectIndex) {
        selection = notes[*loaded->selectIndex];
    } else if (!notes.empty()) {
        selection = notes.front();
    }
    set(Field::selectedNote, selectedNote_, std::move(selection));

    // 5-6
    setStatus(noteCountStatus(notes.size()));
    refreshEditorCandidates(std::move(loaded->noteNames), std::move(loaded->tagNames));
    loadEditor();
    renderSelected();

    // 8-10
    vaultID_ = loaded->vaultID;
    navigation_.vaultOpened(vaultID_);
    if (selectedNote_) navigation_.noteOpened(selectedNote_->relativePath);

    // 11-14
    publishing_.vaultOpened(std::move(loaded->publishConfig));
    refreshIsCurrentNotePublished();
    server_.startServer(session_.vault()->root());
    finishOnboarding();

    if (statusAfter) setStatus(std::move(*statusAfter));
    navigation_.offerMentions(std::nullopt);
    discard(std::move(previous));
    session_.continueReloads();
}

void AppModel::reload() { session_.reload(); }

void AppModel::finishReload(std::shared_ptr<Loaded> loaded) {
    Batch batch(*this);
    if (!session_.acceptReload(*loaded)) {
        discard(std::move(loaded));
    } else {
        navigation_.offerMentions(std::move(loaded->mentions));
        // 1-4
        std::shared_ptr<Loaded> previous = session_.installReloaded(*loaded);
        refreshEditorCandidates(std::move(loaded->noteNames), std::move(loaded->tagNames));
        // 5-6
        if (loaded->whole)
            server_.reindexServerService();
        else
            server_.updateServerService(std::move(loaded->touched));
        if (navigation_.isSearching()) navigation_.runSearch();
        // 7: a selected note that is gone. Unsaved text is never dropped: the note stays selected
        // and the conflict banner asks; a clean editor moves on to the first note.
        const Vault& vault = *session_.vault();
        bool vanished = selectedNote_ && vault.note(selectedNote_->relativePath) == nullptr;
        if (vanished) {
            if (isDirty_) {
                set(Field::fileChangedOnDisk, fileChangedOnDisk_, true);
            } else {
                moveSelectionToFirstNote();
            }
        }
        // 8
        setStatus(noteCountStatus(vault.notes().size()));
        // 9: an outside change of the open note (the user's own saves are none) is taken into a
        // clean editor at once; under unsaved text it raises the banner, unless it is only a
        // move's rewrite of links, which the unsaved text takes as well.
        settleOutsideChange();
        // 10-12
        server_.refreshAgentEdits();
        navigation_.refreshMentions();
        renderSelected();
        navigation_.offerMentions(std::nullopt);
        discard(std::move(previous));
    }
    session_.continueReloads();
}

void AppModel::refreshEditorCandidates(std::optional<std::vector<std::string>> names, std::vector<std::string> tags) {
    if (names) set(Field::editorNoteNames, editorNoteNames_, std::move(*names));
    set(Field::editorTags, editorTags_, std::move(tags));
}

void AppModel::moveSelectionToFirstNote() {
    std::optional<Note> first;
    if (session_.vault() && !session_.vault()->notes().empty()) first = session_.vault()->notes().front();
    set(Field::selectedNote, selectedNote_, std::move(first));
    loadEditor();
}

fs::path AppModel::uniqueExampleDir() const {
    const fs::path& parent = services_.documentsFolder;
    for (int counter = 1;; ++counter) {
        fs::path candidate = parent / (counter == 1 ? std::string("Welmora Example")
                                                    : "Welmora Example " + std::to_string(counter));
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

void AppModel::openExampleVault() {
    Batch batch(*this);
    switch (leaveCurrentNote()) {
        case Leave::failed: return;
        case Leave::wait: waitForAnswer([this] { openExampleVault(); }); return;
        case Leave::go: break;
    }
    pendingSwitch_ = nullptr;
    fs::path dir = uniqueExampleDir();
    try {
        SampleVault::create(dir);
    } catch (const std::exception& e) {
        setStatus(std::string("Couldn't create the example vault: ") + e.what());
        finishOnboarding();
        return;
    }
    startOpen(dir, std::nullopt, "Opened the Welmora example — " + dir.string());
}

void AppModel::finishOnboarding() {
    // Every opening ends here; the file is written only while the flag is not stored yet.
    if (services_.preferences.boolean(kOnboardingKey) != true) {
        worker_.postKept([preferences = services_.preferences]() mutable {
            try {
                preferences.setBoolean(kOnboardingKey, true);
            } catch (const Error& e) {
                std::cerr << "Welmora: the onboarding flag could not be stored: " << e.what() << "\n";
            }
        });
    }
    if (showOnboarding_) set(Field::showOnboarding, showOnboarding_, false);
}

// ---- switching away from the open note ----

AppModel::Leave AppModel::leaveCurrentNote() {
    if (!isDirty_) return Leave::go;
    // An outside change the watcher has not reported yet (or whose reload waits behind an open)
    // is a conflict too: saving now would overwrite what the banner asks about.
    if (!settleOutsideChange()) return Leave::wait;
    return writeSelected(liveContent_) ? Leave::go : Leave::failed;
}

bool AppModel::settleOutsideChange() {
    if (!selectedNote_) return true;
    const std::uint64_t mark = server_.coordinator()->lastLinkRewrite();
    std::optional<std::string> onDisk = files::tryReadTextFile(selectedNote_->url);
    const bool changed = onDisk && (!lastSavedContent_ || *lastSavedContent_ != *onDisk);
    if (!isDirty_) {
        // Nothing unsaved to lose: the editor simply shows the file again.
        if (changed) {
            takeFileText(std::move(*onDisk), mark, true);
        } else if (onDisk) {
            set(Field::fileChangedOnDisk, fileChangedOnDisk_, false);
        }
        return !fileChangedOnDisk_;
    }
    if (changed && !foldLinkRewrites(*onDisk)) set(Field::fileChangedOnDisk, fileChangedOnDisk_, true);
    return !fileChangedOnDisk_;
}

bool AppModel::foldLinkRewrites(const std::string& onDisk) {
    if (!selectedNote_ || !lastSavedContent_) return false;
    const std::vector<LinkRewrite> rewrites =
        server_.coordinator()->linkRewritesAfter(linkRewriteMark_, selectedNote_->relativePath, server_.serviceRoot());
    if (rewrites.empty()) return false;
    std::string saved = *lastSavedContent_;
    std::string mine = liveContent_;
    try {
        for (const LinkRewrite& rewrite : rewrites) {
            saved = LinkRewriter::rename(saved, rewrite.oldTargets, rewrite.newTarget).content;
            mine = LinkRewriter::rename(mine, rewrite.oldTargets, rewrite.newTarget).content;
        }
    } catch (const InvalidLinkTargetError&) {
        return false;
    }
    // Anything else changed in the file as well: that is for the banner.
    if (saved != onDisk) return false;
    linkRewriteMark_ = rewrites.back().sequence;
    lastSavedContent_ = onDisk;
    liveContent_ = mine;
    set(Field::isDirty, isDirty_, mine != onDisk);
    set(Field::stats, stats_, DocStats(mine));
    set(Field::editorContent, editorContent_, std::move(mine));
    refreshEditorPage(true);
    refreshIsCurrentNotePublished();
    return true;
}

void AppModel::takeFileText(std::string text, std::uint64_t mark, bool inPlace) {
    set(Field::editorContent, editorContent_, text);
    liveContent_ = text;
    set(Field::isDirty, isDirty_, false);
    set(Field::fileChangedOnDisk, fileChangedOnDisk_, false);
    set(Field::stats, stats_, DocStats(text));
    lastSavedContent_ = std::move(text);
    linkRewriteMark_ = mark;
    refreshEditorPage(inPlace);
    refreshIsCurrentNotePublished();
}

void AppModel::refreshEditorPage(bool inPlace) {
    editorReloadInPlace_ = inPlace;
    ++editorReloadToken_;
    changed(Field::editorReloadToken);
    if (!inPlace) releaseLock();
}

void AppModel::waitForAnswer(std::function<void()> retry) {
    pendingSwitch_ = std::move(retry);
    set(Field::isReadingPreview, isReadingPreview_, false);
}

bool AppModel::proceed(Leave leave, std::function<void()> retry) {
    if (leave == Leave::wait) waitForAnswer(std::move(retry));
    return leave == Leave::go;
}

void AppModel::runPendingSwitch() {
    if (auto fn = std::exchange(pendingSwitch_, nullptr)) fn();
}

bool AppModel::isCurrent(const Note& loadedFor) const { return selectedNote_ && *selectedNote_ == loadedFor; }

// ---- the selected note ----

void AppModel::select(const std::optional<Note>& note) {
    if (!note && !selectedNote_) return;
    if (note && selectedNote_ && *note == *selectedNote_) return;
    Batch batch(*this);
    switch (leaveCurrentNote()) {
        case Leave::failed: return;
        case Leave::wait: waitForAnswer([this, note] { select(note); }); return;
        case Leave::go: break;
    }
    pendingSwitch_ = nullptr;
    releaseLock();
    set(Field::selectedNote, selectedNote_, note);
    if (selectedNote_) navigation_.noteOpened(selectedNote_->relativePath);
    loadEditor();
    renderSelected();
}

void AppModel::selectByPath(const std::string& relativePath) {
    if (!session_.vault()) return;
    if (const Note* note = session_.vault()->note(relativePath)) select(*note);
}

void AppModel::resolveWikilink(const std::string& target) {
    if (target.empty() || !session_.links()) return;
    const Note* from = selectedNote_ ? &*selectedNote_ : nullptr;
    if (auto note = session_.links()->resolve(target, from)) select(*note);
}

void AppModel::loadEditor() {
    navigation_.noteLoaded();
    const std::uint64_t mark = server_.coordinator()->lastLinkRewrite();
    std::optional<std::string> text;
    if (selectedNote_) text = files::tryReadTextFile(selectedNote_->url);
    std::string content = text ? *text : std::string();
    set(Field::editorContent, editorContent_, content);
    liveContent_ = content;
    lastSavedContent_ = std::move(text);
    linkRewriteMark_ = mark;
    set(Field::isDirty, isDirty_, false);
    set(Field::fileChangedOnDisk, fileChangedOnDisk_, false);
    refreshEditorPage(false);
    set(Field::stats, stats_, DocStats(content));
    refreshIsCurrentNotePublished();
}

void AppModel::renderSelected() {
    if (!session_.vault() || !selectedNote_) {
        set(Field::html, html_, std::string());
        set(Field::backlinks, backlinks_, std::vector<Backlink>{});
        return;
    }
    const Note& note = *selectedNote_;
    std::string page;
    try {
        const LinkIndex* links = session_.links().get();
        auto loaded = session_.vault()->load(note, [links, &note](const Wikilink& link) {
            return links == nullptr || links->isResolved(link, &note);
        });
        page = HTMLPage::render(loaded.rendered, note.name(), appearance_, services_.resources);
    } catch (const std::exception& e) {
        page = HTMLPage::errorPage(note.name(), "Could not read " + note.relativePath + ": " + e.what(),
                                   services_.resources);
    }
    set(Field::html, html_, std::move(page));
    set(Field::backlinks, backlinks_, session_.links() ? session_.links()->backlinks(note) : std::vector<Backlink>{});
}

void AppModel::lockSelected() {
    if (!selectedNote_) return;
    lockedPath_ = selectedNote_->relativePath;
    lockedRoot_ = server_.serviceRoot();
    server_.coordinator()->lock(*lockedPath_, lockedRoot_);
}

void AppModel::releaseLock() {
    if (!lockedPath_) return;
    std::string path = std::exchange(lockedPath_, std::nullopt).value();
    server_.coordinator()->unlock(path, lockedRoot_);
}

void AppModel::onEditorFocus(const Note& loadedFor) {
    if (!isCurrent(loadedFor)) return;
    lockSelected();
}

void AppModel::onEditorBlur(const Note& loadedFor) {
    // The lock a page took goes with the page's focus, also when the page is already stale.
    if (isCurrent(loadedFor) || (lockedPath_ && *lockedPath_ == loadedFor.relativePath)) releaseLock();
}

void AppModel::onEditorChange(const Note& loadedFor, const std::string& text) {
    if (!isCurrent(loadedFor)) return;
    Batch batch(*this);
    liveContent_ = text;
    set(Field::isDirty, isDirty_, lastSavedContent_ ? text != *lastSavedContent_ : text != editorContent_);
    set(Field::stats, stats_, DocStats(text));
}

void AppModel::onEditorSave(const Note& loadedFor, const std::string& text) {
    if (!isCurrent(loadedFor)) return;
    save(text);
}

bool AppModel::save(const std::string& text) {
    Batch batch(*this);
    // A move's rewrite of this note's links that the editor has not taken yet goes into the
    // text saved, rather than being written over.
    if (selectedNote_ && isDirty_ && text == liveContent_) {
        const std::optional<std::string> onDisk = files::tryReadTextFile(selectedNote_->url);
        if (onDisk && lastSavedContent_ != onDisk && foldLinkRewrites(*onDisk)) return writeSelected(liveContent_);
    }
    return writeSelected(text);
}

bool AppModel::writeSelected(const std::string& text) {
    if (!selectedNote_) return true;
    const std::uint64_t mark = server_.coordinator()->lastLinkRewrite();
    try {
        files::writeAtomically(selectedNote_->url, text);
    } catch (const std::exception& e) {
        setStatus(std::string("Save failed: ") + e.what());
        return false;
    }
    lastSavedContent_ = text;
    linkRewriteMark_ = mark;
    set(Field::isDirty, isDirty_, false);
    set(Field::fileChangedOnDisk, fileChangedOnDisk_, false);
    // The sidebar, backlinks and search take the saved text now rather than when the watcher
    // reports the write.
    session_.refresh({selectedNote_->relativePath});
    return true;
}

void AppModel::reloadEditorFromDisk() {
    if (!selectedNote_) return;
    Batch batch(*this);
    const std::uint64_t mark = server_.coordinator()->lastLinkRewrite();
    if (auto text = files::tryReadTextFile(selectedNote_->url)) {
        takeFileText(std::move(*text), mark, true);
    } else if (session_.vault() && session_.vault()->note(selectedNote_->relativePath) == nullptr) {
        // The note is gone: discarding the editor's text leaves the vault's first note.
        moveSelectionToFirstNote();
        renderSelected();
    } else {
        return;
    }
    runPendingSwitch();
}

void AppModel::keepMine() {
    if (!selectedNote_) return;
    Batch batch(*this);
    // The file's present text is the one the user chose to overwrite: it is no outside change
    // any more, and the editor stays dirty against it.
    const std::uint64_t mark = server_.coordinator()->lastLinkRewrite();
    if (auto onDisk = files::tryReadTextFile(selectedNote_->url)) {
        lastSavedContent_ = std::move(onDisk);
        linkRewriteMark_ = mark;
        set(Field::isDirty, isDirty_, liveContent_ != *lastSavedContent_);
    }
    set(Field::fileChangedOnDisk, fileChangedOnDisk_, false);
    runPendingSwitch();
}

void AppModel::releaseEditingLock() { releaseLock(); }

void AppModel::setAppearance(const Appearance& appearance) {
    if (appearance == appearance_) return;
    Batch batch(*this);
    set(Field::appearance, appearance_, appearance);
    worker_.postKept([preferences = services_.preferences, appearance]() mutable {
        AppearanceStore::save(preferences, appearance);
    });
    // The editor page reloads with the new appearance; it must keep the unsaved text.
    if (isDirty_) set(Field::editorContent, editorContent_, liveContent_);
    refreshEditorPage(false);
    renderSelected();
}

void AppModel::jumpToHeading(const std::string& slug) {
    if (!selectedNote_) return;
    Batch batch(*this);
    if (isDirty_) {
        // The reader must show the text being edited; when it cannot be saved the editor stays,
        // and while the banner waits for an answer the jump waits too.
        if (!proceed(leaveCurrentNote(), [this, slug] { jumpToHeading(slug); })) return;
        renderSelected();
    }
    // The editor is hidden: it edits nothing now.
    releaseLock();
    set(Field::isReadingPreview, isReadingPreview_, true);
    set(Field::readerScrollSlug, readerScrollSlug_, std::optional<std::string>(slug));
    ++readerScrollToken_;
    changed(Field::readerScrollToken);
}

void AppModel::setShowQuickOpen(bool shown) {
    Batch batch(*this);
    set(Field::showQuickOpen, showQuickOpen_, shown);
}

void AppModel::setShowGraphSheet(bool shown) {
    Batch batch(*this);
    set(Field::showGraphSheet, showGraphSheet_, shown);
}

void AppModel::dismissOnboarding() {
    Batch batch(*this);
    set(Field::showOnboarding, showOnboarding_, false);
}

void AppModel::setReadingPreview(bool reading) {
    Batch batch(*this);
    // A hidden editor edits nothing: agents may write the note again.
    if (reading) releaseLock();
    set(Field::isReadingPreview, isReadingPreview_, reading);
}

// ---- the open note's marks and mentions ----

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

void AppModel::refreshIsCurrentNotePublished() {
    bool published = false;
    if (!editorContent_.empty()) {
        auto parsed = Frontmatter::parse(editorContent_);
        published = parsed.frontmatter && parsed.frontmatter->published();
    }
    set(Field::isCurrentNotePublished, isCurrentNotePublished_, published);
}

}  // namespace welmora
