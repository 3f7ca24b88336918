#include "app/model/app_model.hpp"

#include "app/model/app_model_batch.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/ai/llm_config.hpp"
#include "kit/pages/sample_vault.hpp"
#include "kit/support/error.hpp"
#include "kit/support/files.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/index_rebuild.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "kit/vault/vault_watcher.hpp"
#include "server/edit_coordinator.hpp"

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
      session_(main_, worker_, *this, services_.indexCacheFolder),
      server_(AgentServerStore::Context{
          .main = main_,
          .worker = worker_,
          .keyring = keyring_,
          .environment = services_.environment,
          .port = services_.preferences.integer(kServerPortKey).value_or(AgentServerStore::kDefaultPort),
          .owner = *this,
          .session = session_,
      }),
      editing_(EditingSession::Context{
          .owner = *this,
          .listener = *this,
          .session = session_,
          .server = server_,
          .appearance = appearance_,
          .resources = services_.resources,
          .clock = services_.clock,
      }),
      // The reader's page and the editor page are drawn with it.
      appearance_(AppearanceStore::Context{
          .preferences = services_.preferences, .worker = worker_, .owner = *this, .follower = editing_}),
      publishing_(
          PublishingStore::Context{
              .owner = *this,
              .host = *this,
              .editing = editing_,
              .worker = worker_,
              .clock = services_.clock,
              .environment = services_.environment,
              .resources = services_.resources,
              .openURL = services_.openURL,
              // The default settings keep their tokens in the model's keyring; injected ones keep
              // their own.
              .keyring = services_.publishStore ? nullptr : keyring_,
          },
          services_.publishStore ? *services_.publishStore : PublishConfigStore::persistent(services_.preferences, keyring_)),
      navigation_(NavigationStore::Context{
          .owner = *this,
          .languageModels = *this,
          .session = session_,
          .editing = editing_,
          .worker = worker_,
          .preferences = services_.preferences,
      }),
      notes_(NoteOperations::Context{
          .owner = *this,
          .host = *this,
          .languageModels = *this,
          .session = session_,
          .editing = editing_,
          .server = server_,
      }) {
    // Fields in declaration order; only the preferences are read.
    showOnboarding_ = !services_.preferences.boolean(kOnboardingKey).value_or(false);
    // Text the previous run could not save was kept aside: the status says where.
    if (std::vector<fs::path> kept = RecoveredText::takeUnreported(recoveryFolders()); !kept.empty()) {
        std::string notice = "Unsaved text of the last session was kept in " + kept.back().string();
        const bool oneFolder = std::all_of(kept.begin(), kept.end(), [&](const fs::path& file) { return file.parent_path() == kept.back().parent_path(); });
        if (kept.size() > 1)
            notice += " (and " + std::to_string(kept.size() - 1) + " more" + (oneFolder ? " in " + kept.back().parent_path().string() : std::string()) + ")";
        status_ = notice;
        messageNumber_ = ++messagesShown_;
        recoveredTextFile_ = kept.back();
        recoveryNotice_ = {std::move(notice), kept.back()};
    }
    keyringSubscription_ = keyring_->observe([this](const std::string& account) { keyringChanged(account); });
    server_.initServer();
}

AppModel::~AppModel() {
    alive_.reset();
    // The keyring may outlive the model in a copy of its stores: it tells the model nothing more.
    keyringSubscription_.cancel();
    // No background job runs and no watcher calls back once the model's state starts to go.
    // Site builds, deploys and sign-in are asked to stop (their git children are killed, the
    // sign-in's pause ends) and joined; a deploy still removes its staging folder.
    publishing_.stopJobs();
    // The vault's indexes, when they changed since they were kept, are kept for the next start:
    // the window is gone by now, and the job waits for nothing but the worker's running one.
    session_.keepIndexes();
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

// ---- what the stores take from the model ----

void AppModel::operation(const std::function<void()>& step) {
    Batch batch(*this);
    step();
}

void AppModel::postOperation(std::function<void()> step) {
    main_.post([alive = liveness_, this, step = std::move(step)] {
        if (!alive.lock()) return;
        Batch batch(*this);
        step();
    });
}

void AppModel::showStatus(std::string text) {
    Batch batch(*this);
    setStatus(std::move(text));
}

void AppModel::reloaded(std::shared_ptr<Loaded> loaded) { finishReload(std::move(loaded)); }

void AppModel::reloadFailed(std::string failure) { showStatus(std::move(failure)); }

void AppModel::noteOpened(const std::string& relativePath) { navigation_.noteOpened(relativePath); }

void AppModel::noteLoaded() { navigation_.noteLoaded(); }

void AppModel::textReplaced() { publishing_.noteTextReplaced(); }

fs::path AppModel::keepReplacedText(const std::string& relativePath, const std::string& text) {
    const fs::path kept = RecoveredText::keep(recoveryFolders(), vaultName().value_or("Welmora"), relativePath, text, services_.clock());
    std::cerr << "welmora: the text a save of " << relativePath << " replaced was kept in " << kept.string() << "\n";
    return kept;
}

void AppModel::replacedTextKept(const std::string& relativePath, const fs::path& file) {
    Batch batch(*this);
    setStatus("Saved " + relativePath + "; the text it replaced is kept in " + file.string());
    recoveredTextFile_ = file;
}

void AppModel::finishNoteOperation(const std::optional<std::string>& selectPath, std::string status,
                                   std::optional<std::vector<std::string>> touched, std::function<void()> then) {
    // The paths the operation wrote are brought up to date; an operation that cannot name them
    // reads the vault again.
    if (touched)
        session_.refresh(*touched);
    else
        reload();
    afterReload([this, selectPath, status = std::move(status), then = std::move(then)] {
        if (selectPath && session_.vault()) {
            if (const Note* note = session_.vault()->note(*selectPath)) editing_.select(*note);
        }
        setStatus(status);
        if (then) then();
    });
}

void AppModel::setStatus(std::string text) {
    // A message, even one that repeats the last, is news: its observers hear of it.
    status_ = std::move(text);
    messageNumber_ = ++messagesShown_;
    recoveredTextFile_.reset();
    changed(Field::status);
}

void AppModel::showNoteCount(bool replacingMessage) {
    if (messageNumber_ != 0 && !replacingMessage) return;
    const bool wasMessage = messageNumber_ != 0;
    messageNumber_ = 0;
    recoveredTextFile_.reset();
    std::string count = session_.vault() ? noteCountStatus(session_.vault()->notes().size()) : std::string();
    if (count != status_ || wasMessage) {
        status_ = std::move(count);
        changed(Field::status);
    }
}

void AppModel::dismissMessage(std::uint64_t number) {
    if (number == 0 || number != messageNumber_) return;
    Batch batch(*this);
    showNoteCount(true);
}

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
    switch (editing_.leaveCurrentNote()) {
        case Leave::failed: return;
        case Leave::wait: editing_.waitForAnswer([this, folder, select] { openVault(folder, select); }); return;
        case Leave::go: break;
    }
    editing_.dropPendingSwitch();
    startOpen(folder, select, std::nullopt);
}

void AppModel::startOpen(const fs::path& folder, const std::optional<fs::path>& select,
                         std::optional<std::string> statusAfter) {
    editing_.releaseLock();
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
    switch (editing_.leaveCurrentNote()) {
        case Leave::failed: session_.abandonOpen(std::move(loaded)); return;
        case Leave::wait:
            editing_.waitForAnswer([this, loaded, statusAfter] { finishOpen(loaded, statusAfter); });
            return;
        case Leave::go: break;
    }
    editing_.dropPendingSwitch();
    editing_.releaseLock();
    // Moves made before this vault was shown were followed by the lists of the vault then open.
    moveMark_ = server_.coordinator()->lastMove();

    // The vault, its tree, its indexes and its watcher, replacing the previous ones whole.
    std::shared_ptr<Loaded> previous = session_.installOpened(*loaded);

    // The navigation lists of this vault (pinned, recent).
    vaultID_ = loaded->vaultID;
    navigation_.vaultOpened(vaultID_);

    // The selection: the note asked for, else the note last shown in this vault that it still
    // holds (also the one whose unsaved text the last session had to keep aside), else the first
    // note, else none.
    const Vault& vault = *session_.vault();
    const auto& notes = vault.notes();
    std::optional<Note> selection;
    if (loaded->selectIndex) {
        selection = notes[*loaded->selectIndex];
    } else {
        for (const std::string& path : navigation_.recentPaths()) {
            if (const Note* shown = vault.note(path)) {
                selection = *shown;
                break;
            }
        }
        if (!selection && !notes.empty()) selection = notes.front();
    }
    editing_.setSelection(std::move(selection));

    // The note count (another vault's message has had its time), the editor's completions, and
    // the selected note in the editor and reader.
    showNoteCount(true);
    editing_.setCompletions(std::move(loaded->noteNames), std::move(loaded->tagNames));
    editing_.loadEditor();
    editing_.renderSelected();

    // The note shown goes first in the recent list.
    if (editing_.selectedNote()) navigation_.noteOpened(editing_.selectedNote()->relativePath);

    // Publishing's settings for this vault, the agent server over it, and the first run's end.
    publishing_.vaultOpened(std::move(loaded->publishConfig));
    publishing_.noteTextReplaced();
    server_.startServer(session_.vault()->root());
    finishOnboarding();

    if (statusAfter) setStatus(std::move(*statusAfter));
    if (recoveryNotice_) {
        auto [notice, file] = *std::exchange(recoveryNotice_, std::nullopt);
        setStatus(std::move(notice));
        recoveredTextFile_ = std::move(file);
    }
    discard(std::move(previous));
    session_.continueReloads();
}

void AppModel::reload() { session_.reload(); }

void AppModel::finishReload(std::shared_ptr<Loaded> loaded) {
    Batch batch(*this);
    if (!session_.acceptReload(*loaded)) {
        discard(std::move(loaded));
    } else {
        // The new vault, tree and indexes; the lists follow notes that moved; fresh completions.
        std::shared_ptr<Loaded> previous = session_.installReloaded(*loaded);
        followMoves();
        editing_.setCompletions(std::move(loaded->noteNames), std::move(loaded->tagNames));
        // A search under way follows (the agent server reads these very indexes).
        if (navigation_.isSearching()) navigation_.runSearch();
        // A selected note that is gone. Unsaved text is never dropped: the note stays selected
        // and the conflict banner asks; a clean editor moves on to the first note.
        editing_.followReload();
        // The note count, unless a message is shown (an operation's own write comes back through
        // the watcher moments after the operation said what it did).
        showNoteCount(false);
        // An outside change of the open note (the user's own saves are none) is taken into a
        // clean editor at once; under unsaved text it raises the banner, unless it is only a
        // move's rewrite of links, which the unsaved text takes as well.
        editing_.settleOutsideChange();
        // The agent edits, the open note's mentions, and the reader.
        server_.refreshAgentEdits();
        navigation_.refreshMentions();
        editing_.renderSelected();
        // The note list and indexes replaced are most often the spare the vault's next change is
        // made on: handed back to the indexer at once, the rest freed on the worker.
        session_.discardReplaced(std::move(previous));
    }
    session_.continueReloads();
}

void AppModel::followMoves() {
    const std::vector<NoteMove> moves = server_.coordinator()->movesAfter(moveMark_, server_.serviceRoot());
    if (!moves.empty()) moveMark_ = moves.back().sequence;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const NoteMove& move : moves) pairs.emplace_back(move.from, move.to);
    navigation_.notesMoved(pairs);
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
    switch (editing_.leaveCurrentNote()) {
        case Leave::failed: return;
        case Leave::wait: editing_.waitForAnswer([this] { openExampleVault(); }); return;
        case Leave::go: break;
    }
    editing_.dropPendingSwitch();
    fs::path dir = uniqueExampleDir();
    try {
        SampleVault::create(dir);
    } catch (const std::exception& e) {
        setStatus(std::string("Couldn't create the example vault: ") + e.what());
        finishOnboarding();
        return;
    }
    // The example opens on its welcome note, which leads through the others.
    startOpen(dir, dir / SampleVault::kExampleWelcome, "Opened the Welmora example — " + dir.string());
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

// ---- the open note ----

void AppModel::reportMissingLink(const std::string& relativePath) {
    Batch batch(*this);
    setStatus("No file at " + relativePath);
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

// ---- the open note's unsaved text and mentions ----

bool AppModel::keepUnsavedText(bool save) {
    if (!editing_.isDirty() || !editing_.selectedNote()) return true;
    Batch batch(*this);
    // A save that finds the file changed since it was loaded writes nothing and raises the banner.
    if (save && !editing_.fileChangedOnDisk() && editing_.save(editing_.liveContent())) return true;
    const std::string& note = editing_.selectedNote()->relativePath;
    try {
        const fs::path kept = RecoveredText::keep(recoveryFolders(), vaultName().value_or("Welmora"), note, editing_.liveContent(),
                                                  services_.clock());
        std::cerr << "welmora: the unsaved text of " << note << " was kept in " << kept.string() << "\n";
        // That folder is emptied at logout and shutdown, which may be what ends the program now:
        // the text goes where the session's journal keeps it too.
        if (RecoveredText::goesWithTheSession(kept, services_.environment)) {
            std::cerr << "welmora: " << kept.parent_path().string() << " is emptied when the session ends\n";
            printUnsavedText(std::cerr);
        }
        setStatus("Unsaved text of " + note + " kept in " + kept.string());
        return true;
    } catch (const std::exception& e) {
        std::cerr << "welmora: the unsaved text of " << note << " could not be kept: " << e.what() << "\n";
        setStatus(std::string("Unsaved text could not be kept: ") + e.what());
        return false;
    }
}

void AppModel::keepIndexesForAQuickEnd() { session_.keepChanges(); }

std::vector<fs::path> AppModel::recoveryFolders() const {
    std::vector<fs::path> folders{services_.recoveryFolder};
    for (fs::path& folder : RecoveredText::fallbackFolders(services_.environment))
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    return folders;
}

void AppModel::printUnsavedText(std::ostream& out) const {
    if (!editing_.isDirty() || !editing_.selectedNote()) return;
    const std::string& note = editing_.selectedNote()->relativePath;
    const std::string& text = editing_.liveContent();
    out << "welmora: the unsaved text of " << note << " follows, between the two lines of dashes (" << text.size() << " bytes)\n"
        << "----- " << note << " -----\n"
        << text << (text.ends_with('\n') ? "" : "\n") << "----- " << note << " -----\n";
    out.flush();
}

void AppModel::linkMention(const Mention& mention) {
    if (!editing_.selectedNote()) return;
    Batch batch(*this);
    if (editing_.readOnlyNotice()) {
        setStatus("Not saved: " + editing_.selectedNote()->relativePath + " is shown read-only");
        return;
    }
    // The note's file is written below: an outside change the banner asks about is answered first.
    if (!editing_.settleOutsideChange()) {
        editing_.waitForAnswer([this, mention] { linkMention(mention); });
        return;
    }
    // Unsaved edits are part of what gets linked, so saving the result keeps them.
    std::optional<std::string> text;
    try {
        text = editing_.isDirty() ? std::optional<std::string>(editing_.liveContent())
                                  : files::readTextFileIfReadable(editing_.selectedNote()->url);
    } catch (const IOError& e) {
        // Out of descriptors or memory: nothing is linked, and the status says why.
        setStatus(std::string("Not linked: ") + e.what());
        return;
    }
    if (!text) return;
    Frontmatter::Split split = Frontmatter::split(*text);
    MentionScanner::Linked result = MentionScanner::linkMentions(mention.name, split.body);
    if (result.linked < 1) return;
    std::string linked = split.yaml ? "---\n" + *split.yaml + "\n---\n" + result.body : std::move(result.body);
    // A failed save has set "Save failed: …"; the editor keeps its text.
    if (!editing_.writeSelected(linked)) return;
    editing_.showWrittenText(std::move(linked));
    // Reported once the reload has published its own "N notes", so the outcome stays visible.
    afterReload([this, status = "Linked " + std::to_string(result.linked) + " mention(s) of " + mention.name] {
        Batch batch(*this);
        setStatus(status);
    });
}

}  // namespace welmora
