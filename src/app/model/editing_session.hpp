#pragma once
// EditingSession: the open note and its editing session. The selected note, the editor's text
// (what was loaded, what is typed, what was last saved) and its counts, an outside change of the
// note's file and the conflict banner's pending answer, the editing lock that keeps agents off
// the note while the editor has focus, the token that asks the editor page to reload, and the
// reader's page, backlinks, reading preview and scroll target.
//
// Threading: every member runs on the main thread, and every change is delivered there. It reads
// and writes the note's file on the main thread, as the model always did. It reads the open vault
// and its indexes from the owner's vault session and reaches the editing locks and recorded link
// rewrites through the server store's edit coordinator; it does not know the owner.
#include "app/model/appearance_store.hpp"
#include "app/model/doc_stats.hpp"
#include "app/model/store_owner.hpp"
#include "app/model/subscription.hpp"
#include "kit/pages/resources.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/note.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace welmora {

class AgentServerStore;
class VaultSession;

// How long the conflict banner shows before a save counts as the user's answer to it. A save
// sooner than that was under way before the banner could be read (Ctrl+S pressed in the flow of
// typing, as an agent's write came in): it writes nothing and the banner stays. Noticing a new
// strip takes about a quarter of a second and reading its five words ("This file changed on
// disk.") about a second more at an ordinary pace, so no one answers it in less than a second;
// and a second is short enough that a user who did read it and pressed Save again is not kept
// waiting.
inline constexpr std::chrono::milliseconds kBannerReadingTime{1000};

class EditingSession final : public AppearanceStore::Follower {
public:
    // What changed: the selected note, the reader's page, its backlinks, reading preview and
    // scroll target, whether the editor holds unsaved text, whether the file changed outside,
    // the editor's text, its counts, the reload token, and the editor's completion lists.
    enum class Change {
        selectedNote,
        html,
        backlinks,
        isReadingPreview,
        readerScrollSlug,
        readerScrollToken,
        isDirty,
        fileChangedOnDisk,
        editorContent,
        stats,
        editorReloadToken,
        editorNoteNames,
        editorTags,
        readOnlyNotice,
    };

    // What the session tells its owner, at once, inside the owner's operation.
    class Listener {
    public:
        // A note was selected, or the open note followed to its new path.
        virtual void noteOpened(const std::string& relativePath) = 0;
        // A note's text is loaded into the editor afresh.
        virtual void noteLoaded() = 0;
        // The editor's text was replaced by the file's.
        virtual void textReplaced() = 0;
        // A save of the open note is about to write over `text`, which another program wrote
        // there and the user chose to write over (the banner's answer): it is kept in a recovery
        // file first. Answers that file; throws IOError when no folder takes it (nothing is
        // written then).
        virtual std::filesystem::path keepReplacedText(const std::string& relativePath, const std::string& text) = 0;
        // That save was made: the status names the file the replaced text is kept in.
        virtual void replacedTextKept(const std::string& relativePath, const std::filesystem::path& file) = 0;

    protected:
        ~Listener() = default;
    };

    // What the store takes from its owner.
    struct Context {
        // Each operation runs as one of the owner's; its status line ("Save failed: …").
        StoreOwner& owner;
        Listener& listener;
        // The open vault and its indexes; a save brings the saved path up to date there.
        VaultSession& session;
        // The editing locks and the link rewrites recorded by moves (the server's edit
        // coordinator), and the vault root they are kept under.
        const AgentServerStore& server;
        // How the reader's page is drawn.
        const AppearanceStore& appearance;
        const ResourceBundle& resources;
        // The time, for how long the conflict banner has shown (kBannerReadingTime).
        std::function<std::chrono::system_clock::time_point()> clock;
    };

    // How leaving or writing the open note went: go on, the save failed, or an outside change
    // waits for the banner's answer.
    enum class Leave { go, failed, wait };

    explicit EditingSession(Context context);
    ~EditingSession();
    EditingSession(const EditingSession&) = delete;
    EditingSession& operator=(const EditingSession&) = delete;

    // Calls `fn` after each change, once the owner's operation under way ends (see hold).
    Subscription observe(std::function<void(Change)> fn) { return signal_.observe(std::move(fn)); }
    // The owner's operations: the changes made meanwhile are delivered when the outermost ends.
    void hold() { signal_.hold(); }
    void release() { signal_.release(); }

    // ---- state ----
    const std::optional<Note>& selectedNote() const { return selectedNote_; }
    // The folder holding the selected note; absent without a selection.
    std::optional<std::filesystem::path> baseURL() const;
    const std::string& html() const { return html_; }
    const std::vector<Backlink>& backlinks() const { return backlinks_; }
    bool isReadingPreview() const { return isReadingPreview_; }
    const std::optional<std::string>& readerScrollSlug() const { return readerScrollSlug_; }
    std::int64_t readerScrollToken() const { return readerScrollToken_; }
    bool isDirty() const { return isDirty_; }
    bool fileChangedOnDisk() const { return fileChangedOnDisk_; }
    // The text the editor's page was last handed (or saved itself): a fresh page starts from it.
    const std::string& editorContent() const { return editorContent_; }
    const DocStats& stats() const { return stats_; }
    std::int64_t editorReloadToken() const { return editorReloadToken_; }
    // Whether the text of the latest token is the same note's, refreshed (taken from disk, or
    // with a move's link rewrite): the page on show may take it in place, keeping the caret and
    // scroll. Otherwise the token asks for a fresh page.
    bool editorReloadInPlace() const { return editorReloadInPlace_; }
    const std::vector<std::string>& editorNoteNames() const { return editorNoteNames_; }
    const std::vector<std::string>& editorTags() const { return editorTags_; }
    // Why the editor shows the open note read-only (its file is not UTF-8 text, or cannot be
    // read); absent while the note can be edited. Such a note's file is never written here.
    const std::optional<std::string>& readOnlyNotice() const { return readOnlyNotice_; }
    // The text typed in the editor: the unsaved text when there is one, else the text last
    // loaded or saved.
    const std::string& liveContent() const { return liveContent_; }
    const std::optional<std::string>& lastSavedContent() const { return lastSavedContent_; }
    const std::optional<std::string>& lockedPath() const { return lockedPath_; }
    // A switch to another note or vault, or an operation that would write the open note, waits
    // for the conflict banner's answer.
    bool switchWaiting() const { return static_cast<bool>(pendingSwitch_); }
    // The editor's current text: the unsaved text when there is one, else the text last loaded or
    // saved (the live text equals it then).
    const std::string& currentEditorText() const { return liveContent_; }

    // ---- operations ----
    // Each runs as one operation of the owner.
    void select(const std::optional<Note>& note);
    void selectByPath(const std::string& relativePath);
    void resolveWikilink(const std::string& target);
    // The window's "Save": writes `text` to the selected note. Answers whether it was written
    // (true without a selection). When the note's file no longer holds what the editor last
    // loaded or saved (an outside change the watcher has not reported yet), nothing is written
    // and the conflict banner asks. Once the banner has shown for kBannerReadingTime, a save is
    // the user's answer to it and writes over the change; sooner, or while the banner is hidden
    // (the reader shows), it writes nothing over text the editor never had: the editor and its
    // banner show and the status says why. A read-only note is never written.
    bool save(const std::string& text);
    // The user chose to write `text` over the outside change of the note's file ("Save Mine"
    // when the window closes): it counts as known, and the text is saved as `save` does.
    bool saveOverOutsideChange(const std::string& text);
    void reloadEditorFromDisk();
    // The conflict banner's "Keep Mine": the editor keeps its text, the next save overwrites.
    // The file's present text counts as known from now on, so the same outside change does not
    // raise the banner again.
    void keepMine();
    // The editor is gone for good (its window closes): the editing lock goes with it.
    void releaseEditingLock() { releaseLock(); }
    void jumpToHeading(const std::string& slug);
    void setReadingPreview(bool reading);

    // Callbacks of an editor page, naming the note the page was loaded for; a callback for a
    // note that is no longer selected is ignored. `basedOn` is the reload token of the text the
    // page was showing when it sent its text (the page's or in-place load's editorReloadToken;
    // absent: the text on show now). Text typed on one the session has replaced since (a change
    // of the file taken in, a move's rewrite, a write of the session's own) is neither taken as
    // the editor's over the new text nor saved: the session keeps it as unsaved text, hands it
    // to the page, and the conflict banner asks, the file keeping the new text.
    void onEditorChange(const Note& loadedFor, const std::string& text, std::optional<std::int64_t> basedOn = std::nullopt);
    // The page's Ctrl+S: a `save` of its text, nothing while the editor holds nothing unsaved.
    void onEditorSave(const Note& loadedFor, const std::string& text, std::optional<std::int64_t> basedOn = std::nullopt);
    void onEditorFocus(const Note& loadedFor);
    void onEditorBlur(const Note& loadedFor);

    // ---- the owner's steps, inside its operations ----
    // Before the open note is left or written: its unsaved text is saved, unless an outside
    // change of its file waits for the banner's answer (wait) or the save fails (failed).
    Leave leaveCurrentNote();
    // Brings the editor up to date with the open note's file before the owner writes it or
    // leaves it. An outside change is taken at once when the editor holds nothing unsaved, and
    // folded into the unsaved text when it is only a move's rewrite of links; any other outside
    // change under unsaved text raises the banner. Answers whether no conflict waits.
    bool settleOutsideChange();
    // Keeps `retry` to run once the banner is answered, and shows the editor so the banner shows.
    void waitForAnswer(std::function<void()> retry);
    // Whether an operation goes on after `leave`; on wait it runs again after the answer.
    bool proceed(Leave leave, std::function<void()> retry);
    // A switch went ahead: what waited for the banner's answer is dropped.
    void dropPendingSwitch() { pendingSwitch_ = nullptr; }
    // Writes `text` to the selected note as its saved text, which is the editor's text from then
    // on; a failure sets "Save failed: …" and answers false. Nothing is written to a read-only
    // note, nor over a file that no longer holds what the editor last loaded or saved: that raises
    // the conflict banner instead. Text of another program's that the user chose to write over
    // (the banner's Save or "Keep Mine", "Save Mine") is kept in a recovery file first, which the
    // status names; when it cannot be kept, nothing is written.
    bool writeSelected(const std::string& text);
    // The selected note's file now holds `text`, written by the owner: the editor shows it in
    // place as saved text.
    void showWrittenText(std::string text);
    // Selects `note` (a vault just opened) without leaving the previous one.
    void setSelection(std::optional<Note> note);
    // Loads the selected note's file into the editor, as a fresh page.
    void loadEditor();
    // Renders the selected note's reader page and backlinks.
    void renderSelected();
    // The editor's completions: the vault's note names (unchanged when absent) and tags.
    void setCompletions(std::optional<std::vector<std::string>> names, std::vector<std::string> tags);
    // The vault was read again: a selected note that is gone keeps unsaved text under the
    // banner, and a clean editor moves on to the first note.
    void followReload();
    // The open note was moved from `from` to `to`: the selection and the editor follow at once.
    void followMovedNote(const std::string& from, const std::string& to);
    // The appearance changed: the editor page reloads with it, keeping unsaved text, and the
    // reader is drawn again.
    void appearanceChanged() override;
    // Lets go of the editing lock the editor holds.
    void releaseLock();

private:
    using Hold = StoreHold<EditingSession>;
    template <typename T>
    void set(Change change, T& member, T value);
    void changed(Change change);

    bool isCurrent(const Note& loadedFor) const;
    // What the selected note's file holds now.
    struct OnDisk {
        bool present = false;   // something stands at the note's path
        bool readable = false;  // and its bytes could be read
        std::string bytes;
        std::string failure;    // why it could not be read
        // It could not be read for want of descriptors or memory: nothing is known of it, so it
        // counts neither as changed nor as the same.
        bool unknown = false;
    };
    OnDisk readSelectedFile() const;
    // Whether the file differs from what the editor last loaded or saved.
    bool differsFromKnown(const OnDisk& disk) const;
    // Loads the file into the editor as a fresh page, read-only unless it is UTF-8 text.
    void loadFile(const OnDisk& disk, std::uint64_t mark);
    // Takes the link rewrites of moves recorded for the open note since its text was last known,
    // when they turn that text into `onDisk`: the same rewrites go into the editor's text.
    bool foldLinkRewrites(const std::string& onDisk);
    // Shows the file's `text` as the saved text of the open note; `mark` is the newest link
    // rewrite recorded before the text was read.
    void takeFileText(std::string text, std::uint64_t mark, bool inPlace);
    // The editor page takes the editor's text (`editorContent` becomes `liveContent`): in place,
    // or as a fresh page, which has no focus, so the editing lock goes.
    void refreshEditorPage(bool inPlace);
    // The same for text the page did not type itself: what the page sends based on an earlier
    // text from now on was typed on a text it no longer shows.
    void replaceEditorText(bool inPlace);
    // Whether text the page sent, based on `basedOn`, was typed on a text replaced since, and
    // differs from what the editor has now.
    bool typedOnReplacedText(const std::string& text, std::optional<std::int64_t> basedOn) const;
    // Keeps such text as the editor's unsaved text, shows it, and raises the banner.
    void keepTextTypedOnReplacedText(const std::string& text);
    void runPendingSwitch();
    std::chrono::system_clock::time_point now() const;
    // Whether the banner has shown long enough for a save to be the user's answer to it.
    bool bannerRead() const;
    // The file's present text counts as known: the user chose to write over it.
    void adoptOutsideText(std::string text, std::uint64_t mark);
    void moveSelectionToFirstNote();
    void lockSelected();
    std::uint64_t lastLinkRewrite() const;

    Context context_;
    HeldSignal<Change> signal_;

    std::optional<Note> selectedNote_;
    std::string html_;
    std::vector<Backlink> backlinks_;
    bool isReadingPreview_ = false;
    std::optional<std::string> readerScrollSlug_;
    std::int64_t readerScrollToken_ = 0;
    bool isDirty_ = false;
    bool fileChangedOnDisk_ = false;
    std::string editorContent_;
    DocStats stats_;
    std::int64_t editorReloadToken_ = 0;
    bool editorReloadInPlace_ = false;
    // The reload token of the last text handed to the page that the page did not type.
    std::int64_t textReplacedAt_ = 0;
    std::vector<std::string> editorNoteNames_;
    std::vector<std::string> editorTags_;
    std::optional<std::string> readOnlyNotice_;
    // The note's text as the editor last loaded or saved it; absent when the file could not be
    // read as text.
    std::optional<std::string> lastSavedContent_;
    // The bytes of a read-only note's file as the editor loaded them.
    std::optional<std::string> readOnlyBytes_;
    // The newest link rewrite the coordinator had recorded when `lastSavedContent_` was read or
    // written; later ones of the open note may explain a change of its file.
    std::uint64_t linkRewriteMark_ = 0;
    // `lastSavedContent_` is another program's text that the user chose to write over ("Keep
    // Mine", the banner's Save): the write that replaces it keeps it in a recovery file first.
    bool knownIsOutsideText_ = false;
    // When the conflict banner last came into view (the flag raised while the editor shows, or
    // the editor shown under the flag); absent while it is not shown.
    std::optional<std::chrono::system_clock::time_point> bannerShownAt_;
    std::string liveContent_;
    std::optional<std::string> lockedPath_;
    std::string lockedRoot_;  // the vault of lockedPath_, as its service names it
    std::function<void()> pendingSwitch_;
};

}  // namespace welmora
