#pragma once
// AppModel: the window's state and controller without a window. It opens a vault, follows
// changes on disk, runs the operations that span its stores (the open note's editing session
// among them) and owns the stores of its state, the reading appearance among them.
//
// Threading: every member runs on the main thread, and every change notification is delivered
// there. Listings and indexes are built on the model's one worker thread and published in one
// main-thread step; the watcher's thread only posts. Preferences are written on the worker, in
// order, and the writes still waiting when the model goes are made before it is gone. Everything
// posted holds a liveness token, so nothing of the model runs once it is gone. Site builds,
// deploys and GitHub sign-in run on threads of their own that the model owns through its
// publishing store; when it goes they are asked to stop and joined. The main executor must
// outlive the model.
#include "app/model/agent_server_store.hpp"
#include "app/model/appearance_store.hpp"
#include "app/model/editing_session.hpp"
#include "app/model/file_tree.hpp"
#include "app/model/keyring.hpp"
#include "app/model/main_executor.hpp"
#include "app/model/navigation_store.hpp"
#include "app/model/note_operations.hpp"
#include "app/model/pdf_maker.hpp"
#include "app/model/publishing_store.hpp"
#include "app/model/recovered_text.hpp"
#include "app/model/serial_worker.hpp"
#include "app/model/store_owner.hpp"
#include "app/model/subscription.hpp"
#include "app/model/vault_session.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/ai/enhance_planner.hpp"
#include "kit/pages/resources.hpp"
#include "kit/publish/document_export.hpp"
#include "kit/publish/publish_settings.hpp"
#include "kit/support/environment.hpp"
#include "kit/support/preferences.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/note.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace welmora {

class Vault;
class LLMConfig;
enum class LLMProviderKind;
class VaultWatcher;
class VaultService;

// One value per published field, in the order the fields are declared.
enum class Field {
    status,
    showQuickOpen,
    showGraphSheet,
    showOnboarding,
    // Not a field of its own: what the keyring holds (an AI provider's key) changed.
    keyring,
};

// The model is the owner its stores are handed: the operations they run in, the events they
// report and what they ask of it (the interfaces below, implemented privately here).
class AppModel final : private StoreOwner,
                       private LanguageModelSource,
                       private VaultSession::Owner,
                       private EditingSession::Listener,
                       private NoteOperations::Host,
                       private PublishingStore::Host {
public:
    using Date = std::chrono::system_clock::time_point;

    // What the model takes from its surroundings.
    struct Services {
        Preferences preferences;
        // The keyring; the model calls it on a thread of its own only (Keyring).
        std::shared_ptr<SecretStore> secrets;
        std::filesystem::path documentsFolder;  // where the example vault is made
        std::function<Date()> clock = [] { return std::chrono::system_clock::now(); };
        ResourceBundle resources{std::nullopt};
        // The publish settings; when absent, the preferences and `secrets` above.
        std::optional<PublishConfigStore> publishStore{};
        // Makes the PDF of an exported note; without one a PDF export fails.
        std::shared_ptr<PdfMaker> pdfMaker{};
        // How Word and ePub exports find pandoc.
        DocumentExport::Services documentExport{};
        // Where the GitHub addresses, the sign-in's client id (WELMORA_GITHUB_*), the home
        // folder (HOME), the folders recovered text falls back to (XDG_RUNTIME_DIR,
        // XDG_CACHE_HOME) and the AI settings' variables (llmConfig) are read.
        Environment environment = processEnvironment();
        // Opens a web address in the user's browser: the sign-in's verification page.
        std::function<void(std::string)> openURL{};
        // Where unsaved text that could not be saved when the program ended is kept
        // (RecoveredText), before the fallback folders; the next start names what was kept there
        // (or in those) in the status.
        std::filesystem::path recoveryFolder = RecoveredText::standardFolder();
        // Where the indexes of the vault at a root are kept between runs (the application's:
        // IndexCache::folderFor, below the user's cache folder); without it every open reads the
        // whole vault.
        VaultSession::CacheFolder indexCacheFolder = nullptr;
    };

    AppModel(MainExecutor& main, Services services);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // Calls `fn` on the main thread after each change of a published field. The changes of one
    // operation are delivered together when it ends, each field once.
    Subscription observe(std::function<void(Field)> fn);

    // ---- published state ----
    const Vault* vault() const { return session_.vault().get(); }
    const std::vector<FileNode>& fileTree() const { return session_.fileTree(); }
    // The selected note (the editing session tells when it changes).
    const std::optional<Note>& selectedNote() const { return editing_.selectedNote(); }
    // The status line: the open vault's note count at rest, else the latest message (the outcome
    // of an operation) until it is dismissed; a reload's note count never replaces a message.
    const std::string& status() const { return status_; }
    // The number of the message the status shows, new for each message (Field::status tells of
    // each, even one that repeats the text); 0 while the status is the note count.
    std::uint64_t messageNumber() const { return messageNumber_; }
    // The message numbered `number` has had its time (its toast went, or the user closed it):
    // the status shows the note count again. A later message stays.
    void dismissMessage(std::uint64_t number);
    // The recovery file the message shown names (the unsaved text the last session kept aside,
    // or the text of another program's that a save replaced); none for other messages.
    const std::optional<std::filesystem::path>& recoveredTextFile() const { return recoveredTextFile_; }
    bool showQuickOpen() const { return showQuickOpen_; }
    bool showGraphSheet() const { return showGraphSheet_; }
    bool showOnboarding() const { return showOnboarding_; }

    // ---- other state ----
    const std::string& vaultID() const override { return vaultID_; }
    // The open vault's folder name; absent without a vault.
    std::optional<std::string> vaultName() const;
    // A vault is being opened or reloaded in the background.
    bool isLoading() const { return session_.isLoading(); }
    // The folder being opened while its notes are read (the vault session tells when it changes);
    // absent otherwise.
    const std::optional<std::filesystem::path>& openingFolder() const { return session_.openingFolder(); }
    // A reload waits for the running one.
    bool reloadPending() const { return session_.reloadPending(); }

    // The open vault, its indexes, watcher and reloads; the views that show the vault observe it.
    VaultSession& session() { return session_; }
    const VaultSession& session() const { return session_; }
    // The local server, its agent key and the journal of agent edits; views that show only these
    // observe it.
    AgentServerStore& server() { return server_; }
    const AgentServerStore& server() const { return server_; }
    // The publish settings of the open vault, site builds, deploys and GitHub sign-in, and the
    // open note's publishing marks; the publish panel observes it.
    PublishingStore& publishing() { return publishing_; }
    const PublishingStore& publishing() const { return publishing_; }
    // Pins, recents, search, tags, related notes, unresolved links and unlinked mentions; the
    // sidebar's lists and the inspector's backlinks tab observe it.
    NavigationStore& navigation() { return navigation_; }
    const NavigationStore& navigation() const { return navigation_; }
    // The open note and its editing session: the selection, the editor's text, the outside-change
    // conflict, the editing lock and the reader's page; the views that show the open note or the
    // selection observe it.
    EditingSession& editing() { return editing_; }
    const EditingSession& editing() const { return editing_; }
    // The reading appearance and where it is kept; the theme, the settings' appearance group and
    // the detail column's editor observe it.
    AppearanceStore& appearance() { return appearance_; }
    const AppearanceStore& appearance() const { return appearance_; }
    // What the keyring holds (an AI provider's key); the AI settings and the backlinks tab's
    // draft menu observe it.
    Keyring& keyring() { return *keyring_; }
    // The note operations: the naming sheet's request and making, renaming, moving, duplicating
    // and deleting notes; the sidebar's menus and the naming sheet use it.
    NoteOperations& notes() { return notes_; }
    const NoteOperations& notes() const { return notes_; }

    // ---- vault lifecycle ----
    // Opens a folder as a vault, or the folder of a Markdown file with that note selected;
    // anything else (a missing path, a file of another kind) changes nothing.
    void open(const std::filesystem::path& path);
    // Replaces the whole vault state once the folder has been read in the background. Unsaved
    // text is saved first; a failed save keeps everything, and an outside change of the open
    // note waits for the banner's answer.
    void openVault(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& select = std::nullopt);
    // Brings the listing, tree and indexes up to date with the folder, in the background. While
    // one reload runs, further requests make one more.
    void reload();
    void openExampleVault();
    void finishOnboarding();

    // ---- AI settings ----
    // The AI provider settings as the settings window reads and writes them: the model's
    // environment (Services::environment), its preferences file and its secret store.
    LLMConfig llmConfig() const;
    // Whether the AI settings name a provider that can be used now (it has a key, or needs none).
    // The keyring's part is what it last answered (Field::keyring tells when that changes), so
    // the call never waits for it; a key saved in the settings counts once the keyring took it.
    bool isLLMConfigured() const;
    // The settings' Save and Clear of an AI provider's key, made in the background: `done` gets
    // whether the keyring did it, on the main thread.
    void storeLLMKey(LLMProviderKind kind, std::string key, std::function<void(bool stored, const std::string& why)> done);
    void clearLLMKey(LLMProviderKind kind, std::function<void(bool)> done);
    // Asks the keyring afresh whether it holds the kind's key (the settings window, when shown).
    void refreshLLMKey(LLMProviderKind kind);

    // ---- background work ----
    // Work of the local server, the agent-edit journal, a note operation or an export is under way.
    bool isServiceBusy() const { return server_.isBusy(); }
    // The keyring is still at work on something the model asked of it.
    bool isKeyringBusy() const { return keyring_->busy(); }
    // Fetches the open vault's newest agent edits (server().refreshAgentEdits).
    void refreshAgentEdits() { server_.refreshAgentEdits(); }

    // ---- sheets ----
    // Asks for the quick-open sheet, or records its dismissal.
    void setShowQuickOpen(bool shown);
    // Asks for the full-size graph sheet, or records its dismissal.
    void setShowGraphSheet(bool shown);
    // Records the onboarding sheet's dismissal without finishing onboarding: it comes back at the
    // next start until a vault is opened or onboarding is finished.
    void dismissOnboarding();

    // ---- ending ----
    // The program or its window ends with the open note's text unsaved. With `save`, the text is
    // saved when the note's file still holds what the editor last loaded or saved and the write
    // works. Otherwise (without `save`, while the conflict banner waits, or when the save fails)
    // the note's file is not written: the text goes to a recovery file (RecoveredText::keep),
    // whose path is printed on standard error and shown in the status: in the recovery folder,
    // else in the first folder of RecoveredText::fallbackFolders (the model's environment) that
    // takes it. A file in a folder the system empties when the session ends ($XDG_RUNTIME_DIR,
    // which logout and shutdown, the very events that end the program, take away) does not
    // outlive them: the text itself then goes to standard error too (printUnsavedText). Answers
    // false only when the text could be kept nowhere.
    bool keepUnsavedText(bool save);
    // The program is asked to end at once (SIGTERM at logout or shutdown, SIGINT): the open
    // vault's indexes are kept for the next start now, on the worker, beside the window going
    // away, and within a time that follows what changed rather than the vault's size (only the
    // notes changed since the cache's file of notes was written are named beside it, to be read
    // again; VaultSession::keepChanges). The model's own end then has nothing left to keep.
    void keepIndexesForAQuickEnd();
    // The last resort when the program ends and keepUnsavedText could keep the text nowhere: the
    // open note's unsaved text itself, between two marked lines, on `out` (standard error, which
    // a desktop session's journal keeps). Nothing without unsaved text.
    void printUnsavedText(std::ostream& out) const;

    // ---- the open note ----
    // Turns the plain mentions of the note's name in the selected note into wikilinks and saves.
    // The editor's text is linked when it holds unsaved edits, else the file's; a failed save
    // changes nothing else. While the conflict banner waits for an answer, so does this.
    void linkMention(const Mention& mention);

    // A link of the open note leads to a file the vault does not have (`relativePath`, below
    // the vault's folder): the status says so, "No file at <path>".
    void reportMissingLink(const std::string& relativePath);

    // ---- link graph ----
    // The JSON text the graph page draws: the whole vault, or the selected note and its direct
    // neighbours with `localToSelection`; each kept note's tags as nodes with `includeTags`.
    // The same state always gives the same text.
    std::string graphJSON(bool localToSelection, bool includeTags) const;

    // ---- note export ----
    enum class ExportFormat { pdf, docx, html, epub };
    // Writes the selected note to `destination` in the background and reports the outcome in
    // `status`: "Exported <file name>" or "Export failed: <reason>". Without a selection, vault
    // or link index, or when the note's file cannot be read, nothing happens. One PDF export
    // runs at a time: a newer one abandons the older, which then reports nothing.
    void exportNote(ExportFormat format, const std::filesystem::path& destination);

private:
    using Loaded = VaultSession::Loaded;
    class Batch;
    using Leave = EditingSession::Leave;

    template <typename T>
    void set(Field field, T& member, T value);
    void changed(Field field);
    void deliver();

    void startOpen(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& select,
                   std::optional<std::string> statusAfter);
    void finishOpen(std::shared_ptr<Loaded> loaded, std::optional<std::string> statusAfter);
    void finishReload(std::shared_ptr<Loaded> loaded);
    // Hands what the model let go of to the worker, so freeing large indexes never stalls the
    // main thread.
    void discard(std::shared_ptr<void> garbage);
    // A message in the status line (an operation's outcome).
    void setStatus(std::string text);
    // The open vault's note count in the status line, in place of a message only when asked to.
    void showNoteCount(bool replacingMessage);
    std::filesystem::path uniqueExampleDir() const;

    // What the keyring thread found changed (Keyring::observe).
    void keyringChanged(const std::string& account);
    // Runs `job` on the worker, after what is queued there, and the step it returns on the main
    // thread (in one batch), in order with every call into the vault service (server().runService).
    void runService(std::function<std::function<void()>()> job);
    // Runs `then` on the main thread once no open or reload runs, so it sees the vault as a
    // reload started before it left it.
    void afterReload(std::function<void()> then);

    // Note export: the number of the latest PDF export; results of older ones are dropped.
    std::uint64_t pdfExportRun_ = 0;

    // ---- what the stores take from the model ----
    // StoreOwner: runs `step` in one batch; posts it to the main thread, dropped once the model
    // has gone; the status line.
    void operation(const std::function<void()>& step) override;
    void postOperation(std::function<void()> step) override;
    void showStatus(std::string text) override;
    // LanguageModelSource: the provider the AI settings name (llmConfig).
    std::shared_ptr<const LLMProvider> languageModel() const override;
    // VaultSession::Owner: a reload's reading is shown (finishReload).
    void reloaded(std::shared_ptr<Loaded> loaded) override;
    void reloadFailed(std::string failure) override;
    // EditingSession::Listener: the navigation lists follow the selected and loaded note, and the
    // publishing marks the editor's text.
    void noteOpened(const std::string& relativePath) override;
    void noteLoaded() override;
    void textReplaced() override;
    // The text a save replaces goes where unsaved text goes (keepUnsavedText), and the status
    // names it.
    std::filesystem::path keepReplacedText(const std::string& relativePath, const std::string& text) override;
    void replacedTextKept(const std::string& relativePath, const std::filesystem::path& file) override;
    // NoteOperations::Host: the paths an operation wrote are brought up to date (or the whole
    // vault read again), then the note is selected and the status reported.
    void finishNoteOperation(const std::optional<std::string>& select, std::string status,
                             std::optional<std::vector<std::string>> touched, std::function<void()> then) override;
    // PublishingStore::Host: the open vault's folder; the plan hook of a site build of the open
    // vault, the configured language model's caching planner (none without a provider).
    std::optional<std::filesystem::path> vaultRoot() const override;
    EnhancePlanHook enhancePlanner() const override;

    // Hands the rendered page of PDF export `run` to the maker, unless a newer export started.
    void startPdf(std::uint64_t run, const std::filesystem::path& destination, const Note& note, std::string page);

    MainExecutor& main_;
    Services services_;
    // Every keyring call goes through here; it outlives the worker, whose jobs read it.
    std::shared_ptr<Keyring> keyring_;
    Subscription keyringSubscription_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    // Read by postOperation on any thread; never changed after the model is made.
    const std::weak_ptr<int> liveness_ = alive_;
    ObserverList<Field> observers_;
    int batchDepth_ = 0;
    std::vector<Field> pendingChanges_;

    // Published fields.
    std::string status_;
    std::uint64_t messageNumber_ = 0;
    std::uint64_t messagesShown_ = 0;
    std::optional<std::filesystem::path> recoveredTextFile_;
    // What the previous run kept in recovery files (the notice and its newest file), shown once
    // the first vault has opened.
    std::optional<std::pair<std::string, std::filesystem::path>> recoveryNotice_;
    // The recovery folder, then the fallback folders.
    std::vector<std::filesystem::path> recoveryFolders() const;
    // The newest move of a note the pinned and recent lists have followed (EditCoordinator).
    std::uint64_t moveMark_ = 0;
    // The pinned and recent lists follow the notes moved since `moveMark_`, by the window or an
    // agent.
    void followMoves();
    bool showQuickOpen_ = false;
    bool showGraphSheet_ = false;
    std::string vaultID_;
    bool showOnboarding_ = true;

    // Made before the worker and gone after it, so no reading runs once it goes.
    VaultSession session_;
    // Likewise: the worker's jobs call into its vault service and server.
    AgentServerStore server_;
    // The open note and its editing session; it reads the vault from the session and takes the
    // editing locks of the server's coordinator.
    EditingSession editing_;
    // The reading appearance; the editing session draws the reader's page with it, and redraws
    // it at each change.
    AppearanceStore appearance_;
    // The publish settings, site builds, deploys and sign-in; its jobs are asked to stop and
    // joined when the model goes.
    PublishingStore publishing_;
    // The navigation lists; its mention filter runs on the worker.
    NavigationStore navigation_;
    // The note operations; their writes run on the worker through the server's vault service.
    NoteOperations notes_;
    // Last: stopped and joined first when the model goes.
    SerialWorker worker_;
};

}  // namespace welmora
