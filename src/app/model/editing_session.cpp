#include "app/model/editing_session.hpp"

#include "app/model/agent_server_store.hpp"
#include "app/model/vault_session.hpp"
#include "kit/markdown/link_rewriter.hpp"
#include "kit/pages/reader_page.hpp"
#include "kit/support/error.hpp"
#include "kit/support/files.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/vault.hpp"
#include "server/edit_coordinator.hpp"

#include <system_error>
#include <utility>

namespace welmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotTextNotice =
    "This note is not UTF-8 text. It is shown read-only, and Welmora does not change its file.";

}  // namespace

EditingSession::EditingSession(Context context) : context_(std::move(context)) {}

EditingSession::~EditingSession() = default;

template <typename T>
void EditingSession::set(Change change, T& member, T value) {
    if (member == value) return;
    member = std::move(value);
    changed(change);
}

void EditingSession::changed(Change change) {
    // The banner shows while the flag is up and the editor is shown: when it comes into view is
    // when the user can first read it.
    if (change == Change::fileChangedOnDisk || change == Change::isReadingPreview) {
        if (!fileChangedOnDisk_ || isReadingPreview_) {
            bannerShownAt_.reset();
        } else if (!bannerShownAt_) {
            bannerShownAt_ = now();
        }
    }
    signal_.changed(change);
}

std::chrono::system_clock::time_point EditingSession::now() const {
    return context_.clock ? context_.clock() : std::chrono::system_clock::now();
}

bool EditingSession::bannerRead() const {
    if (!bannerShownAt_) return false;
    const auto shown = now() - *bannerShownAt_;
    // A clock set back meanwhile gives no measure: the banner counts as read (the text a save
    // replaces is kept aside all the same).
    return shown < std::chrono::system_clock::duration::zero() || shown >= kBannerReadingTime;
}

std::optional<std::filesystem::path> EditingSession::baseURL() const {
    if (!selectedNote_) return std::nullopt;
    return selectedNote_->url.parent_path();
}

std::uint64_t EditingSession::lastLinkRewrite() const { return context_.server.coordinator()->lastLinkRewrite(); }

bool EditingSession::isCurrent(const Note& loadedFor) const { return selectedNote_ && *selectedNote_ == loadedFor; }

EditingSession::OnDisk EditingSession::readSelectedFile() const {
    OnDisk disk;
    if (!selectedNote_) return disk;
    try {
        disk.bytes = files::readFile(selectedNote_->url);
        disk.present = disk.readable = true;
    } catch (const IOError& e) {
        // A file that cannot be read counts; a folder or another kind of entry in its place is
        // no note's text (a write there fails on its own).
        std::error_code ec;
        disk.present = std::filesystem::is_regular_file(selectedNote_->url, ec);
        disk.failure = e.what();
        disk.unknown = e.isTemporary();
    }
    return disk;
}

bool EditingSession::differsFromKnown(const OnDisk& disk) const {
    if (disk.unknown) return false;   // nothing is known of it: the next look decides
    if (!disk.present) return false;  // a file that is gone is written again: nothing is lost
    const std::optional<std::string>& known = readOnlyNotice_ ? readOnlyBytes_ : lastSavedContent_;
    if (!disk.readable) return known.has_value();
    return !known || *known != disk.bytes;
}

// ---- switching away from the open note ----

EditingSession::Leave EditingSession::leaveCurrentNote() {
    if (!isDirty_) return Leave::go;
    // An outside change the watcher has not reported yet (or whose reload waits behind an open)
    // is a conflict too: saving now would overwrite what the banner asks about.
    if (!settleOutsideChange()) return Leave::wait;
    return writeSelected(liveContent_) ? Leave::go : Leave::failed;
}

bool EditingSession::settleOutsideChange() {
    if (!selectedNote_) return true;
    const std::uint64_t mark = lastLinkRewrite();
    OnDisk disk = readSelectedFile();
    // A file that could not be looked at just now is left as it stands; the next outside
    // change or save looks again.
    if (disk.unknown) return !fileChangedOnDisk_;
    const bool changedOnDisk = differsFromKnown(disk);
    if (!isDirty_) {
        // Nothing unsaved to lose: the editor simply shows the file again (read-only when it is
        // no longer text).
        if (changedOnDisk) {
            if (disk.readable && text::isValidUTF8(disk.bytes) && !readOnlyNotice_) {
                takeFileText(std::move(disk.bytes), mark, true);
            } else {
                loadFile(disk, mark);
            }
        } else if (disk.present) {
            set(Change::fileChangedOnDisk, fileChangedOnDisk_, false);
        }
        return !fileChangedOnDisk_;
    }
    if (changedOnDisk && !(disk.readable && foldLinkRewrites(disk.bytes))) set(Change::fileChangedOnDisk, fileChangedOnDisk_, true);
    return !fileChangedOnDisk_;
}

bool EditingSession::foldLinkRewrites(const std::string& onDisk) {
    if (!selectedNote_ || !lastSavedContent_) return false;
    const std::vector<LinkRewrite> rewrites =
        context_.server.coordinator()->linkRewritesAfter(linkRewriteMark_, selectedNote_->relativePath, context_.server.serviceRoot());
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
    set(Change::isDirty, isDirty_, mine != onDisk);
    set(Change::stats, stats_, DocStats(mine));
    set(Change::editorContent, editorContent_, std::move(mine));
    replaceEditorText(true);
    context_.listener.textReplaced();
    return true;
}

void EditingSession::takeFileText(std::string text, std::uint64_t mark, bool inPlace) {
    // A read-only page becomes an editor: it is loaded afresh.
    if (readOnlyNotice_) inPlace = false;
    set(Change::readOnlyNotice, readOnlyNotice_, std::optional<std::string>());
    readOnlyBytes_.reset();
    set(Change::editorContent, editorContent_, text);
    liveContent_ = text;
    set(Change::isDirty, isDirty_, false);
    set(Change::fileChangedOnDisk, fileChangedOnDisk_, false);
    set(Change::stats, stats_, DocStats(text));
    lastSavedContent_ = std::move(text);
    knownIsOutsideText_ = false;
    linkRewriteMark_ = mark;
    replaceEditorText(inPlace);
    context_.listener.textReplaced();
}

void EditingSession::refreshEditorPage(bool inPlace) {
    // Every page starts from the editor's text as it stands: the unsaved text, else the text last
    // loaded or saved, which is the file's. Never an older text it was handed before a save.
    set(Change::editorContent, editorContent_, liveContent_);
    editorReloadInPlace_ = inPlace;
    ++editorReloadToken_;
    changed(Change::editorReloadToken);
    if (!inPlace) releaseLock();
}

void EditingSession::replaceEditorText(bool inPlace) {
    textReplacedAt_ = editorReloadToken_ + 1;
    refreshEditorPage(inPlace);
}

bool EditingSession::typedOnReplacedText(const std::string& text, std::optional<std::int64_t> basedOn) const {
    return basedOn && *basedOn < textReplacedAt_ && text != editorContent_ && text != liveContent_;
}

void EditingSession::keepTextTypedOnReplacedText(const std::string& text) {
    // Typed (a key, a paste) before the page had the new text: neither is lost. The typed text is
    // the editor's unsaved text, shown in the page in place of the new one, and the banner asks
    // about the file's ("Reload" takes it, "Keep Mine" writes over it); nothing is saved meanwhile.
    liveContent_ = text;
    set(Change::isDirty, isDirty_, !lastSavedContent_ || text != *lastSavedContent_);
    set(Change::stats, stats_, DocStats(text));
    set(Change::fileChangedOnDisk, fileChangedOnDisk_, true);
    set(Change::isReadingPreview, isReadingPreview_, false);
    set(Change::editorContent, editorContent_, text);
    replaceEditorText(true);
}

void EditingSession::waitForAnswer(std::function<void()> retry) {
    pendingSwitch_ = std::move(retry);
    set(Change::isReadingPreview, isReadingPreview_, false);
}

bool EditingSession::proceed(Leave leave, std::function<void()> retry) {
    if (leave == Leave::wait) waitForAnswer(std::move(retry));
    return leave == Leave::go;
}

void EditingSession::runPendingSwitch() {
    if (auto fn = std::exchange(pendingSwitch_, nullptr)) fn();
}

// ---- the selected note ----

void EditingSession::select(const std::optional<Note>& note) {
    if (!note && !selectedNote_) return;
    if (note && selectedNote_ && *note == *selectedNote_) return;
    context_.owner.operation([&] {
        switch (leaveCurrentNote()) {
            case Leave::failed: return;
            case Leave::wait: waitForAnswer([this, note] { select(note); }); return;
            case Leave::go: break;
        }
        pendingSwitch_ = nullptr;
        releaseLock();
        set(Change::selectedNote, selectedNote_, note);
        if (selectedNote_) context_.listener.noteOpened(selectedNote_->relativePath);
        loadEditor();
        renderSelected();
    });
}

void EditingSession::selectByPath(const std::string& relativePath) {
    if (!context_.session.vault()) return;
    if (const Note* note = context_.session.vault()->note(relativePath)) select(*note);
}

void EditingSession::resolveWikilink(const std::string& target) {
    if (target.empty() || !context_.session.links()) return;
    const Note* from = selectedNote_ ? &*selectedNote_ : nullptr;
    if (auto note = context_.session.links()->resolve(target, from)) select(*note);
}

void EditingSession::setSelection(std::optional<Note> note) { set(Change::selectedNote, selectedNote_, std::move(note)); }

void EditingSession::moveSelectionToFirstNote() {
    std::optional<Note> first;
    const auto& vault = context_.session.vault();
    if (vault && !vault->notes().empty()) first = vault->notes().front();
    set(Change::selectedNote, selectedNote_, std::move(first));
    loadEditor();
}

void EditingSession::loadEditor() {
    context_.listener.noteLoaded();
    const std::uint64_t mark = lastLinkRewrite();
    loadFile(readSelectedFile(), mark);
}

void EditingSession::loadFile(const OnDisk& disk, std::uint64_t mark) {
    // A file that is there but is not UTF-8 text (or cannot be read) is shown read-only: an
    // empty editor that could be typed into would write over bytes it never showed.
    const bool isText = disk.readable && text::isValidUTF8(disk.bytes);
    std::optional<std::string> notice;
    if (selectedNote_ && disk.present && !isText)
        notice = disk.readable ? std::string(kNotTextNotice)
                               : "This note's file cannot be read (" + disk.failure + "). It is shown read-only.";
    std::string content = isText ? disk.bytes : std::string();
    set(Change::readOnlyNotice, readOnlyNotice_, std::move(notice));
    set(Change::editorContent, editorContent_, content);
    liveContent_ = content;
    lastSavedContent_ = isText ? std::optional<std::string>(disk.bytes) : std::nullopt;
    knownIsOutsideText_ = false;
    readOnlyBytes_ = disk.readable && !isText ? std::optional<std::string>(disk.bytes) : std::nullopt;
    linkRewriteMark_ = mark;
    set(Change::isDirty, isDirty_, false);
    set(Change::fileChangedOnDisk, fileChangedOnDisk_, false);
    replaceEditorText(false);
    set(Change::stats, stats_, DocStats(content));
    context_.listener.textReplaced();
}

void EditingSession::renderSelected() {
    const auto& vault = context_.session.vault();
    if (!vault || !selectedNote_) {
        set(Change::html, html_, std::string());
        set(Change::backlinks, backlinks_, std::vector<Backlink>{});
        return;
    }
    const Note& note = *selectedNote_;
    const auto& linkIndex = context_.session.links();
    std::string page;
    try {
        const LinkIndex* links = linkIndex.get();
        auto loaded = vault->load(note, [links, &note](const Wikilink& link) {
            return links == nullptr || links->isResolved(link, &note);
        });
        page = HTMLPage::render(loaded.rendered, note.name(), context_.appearance.appearance(), context_.resources);
    } catch (const std::exception& e) {
        page = HTMLPage::errorPage(note.name(), "Could not read " + note.relativePath + ": " + e.what(), context_.resources);
    }
    set(Change::html, html_, std::move(page));
    set(Change::backlinks, backlinks_, linkIndex ? linkIndex->backlinks(note) : std::vector<Backlink>{});
}

void EditingSession::setCompletions(std::optional<std::vector<std::string>> names, std::vector<std::string> tags) {
    if (names) set(Change::editorNoteNames, editorNoteNames_, std::move(*names));
    set(Change::editorTags, editorTags_, std::move(tags));
}

void EditingSession::followReload() {
    // A selected note that is gone: unsaved text is never dropped, the note stays selected and
    // the conflict banner asks; a clean editor moves on to the first note.
    const auto& vault = context_.session.vault();
    const bool vanished = vault && selectedNote_ && vault->note(selectedNote_->relativePath) == nullptr;
    if (!vanished) return;
    if (isDirty_) {
        set(Change::fileChangedOnDisk, fileChangedOnDisk_, true);
    } else {
        moveSelectionToFirstNote();
    }
}

void EditingSession::followMovedNote(const std::string& from, const std::string& to) {
    const auto& vault = context_.session.vault();
    if (!selectedNote_ || selectedNote_->relativePath != from || !vault) return;
    // Nothing typed from now on may go to the old path: the editor's page is for the new one,
    // with the editor's text as it stands, unsaved text included.
    releaseLock();
    set(Change::selectedNote, selectedNote_, std::optional<Note>(Note{vault->root() / to, to}));
    context_.listener.noteOpened(to);
    refreshEditorPage(false);
}

void EditingSession::appearanceChanged() {
    // The editor page reloads with the new appearance, from the editor's text (unsaved or saved).
    refreshEditorPage(false);
    renderSelected();
}

// ---- the editing lock ----

void EditingSession::lockSelected() {
    if (!selectedNote_) return;
    lockedPath_ = selectedNote_->relativePath;
    lockedRoot_ = context_.server.serviceRoot();
    context_.server.coordinator()->lock(*lockedPath_, lockedRoot_);
}

void EditingSession::releaseLock() {
    if (!lockedPath_) return;
    std::string path = std::exchange(lockedPath_, std::nullopt).value();
    context_.server.coordinator()->unlock(path, lockedRoot_);
}

// ---- the editor page ----

void EditingSession::onEditorFocus(const Note& loadedFor) {
    if (!isCurrent(loadedFor)) return;
    lockSelected();
}

void EditingSession::onEditorBlur(const Note& loadedFor) {
    // The lock a page took goes with the page's focus, also when the page is already stale.
    if (isCurrent(loadedFor) || (lockedPath_ && *lockedPath_ == loadedFor.relativePath)) releaseLock();
}

void EditingSession::onEditorChange(const Note& loadedFor, const std::string& text, std::optional<std::int64_t> basedOn) {
    // A read-only note takes no text: its page offers none, and none is kept should one come.
    if (!isCurrent(loadedFor) || readOnlyNotice_) return;
    context_.owner.operation([&] {
        if (typedOnReplacedText(text, basedOn)) {
            keepTextTypedOnReplacedText(text);
            return;
        }
        liveContent_ = text;
        set(Change::isDirty, isDirty_, lastSavedContent_ ? text != *lastSavedContent_ : text != editorContent_);
        set(Change::stats, stats_, DocStats(text));
    });
}

void EditingSession::onEditorSave(const Note& loadedFor, const std::string& text, std::optional<std::int64_t> basedOn) {
    if (!isCurrent(loadedFor)) return;
    if (!readOnlyNotice_ && typedOnReplacedText(text, basedOn)) {
        context_.owner.operation([&] {
            keepTextTypedOnReplacedText(text);
            context_.owner.showStatus("Not saved: " + selectedNote_->relativePath + " changed on disk");
        });
        return;
    }
    // The page's Ctrl+S is the window's Save, which there is only while the text is unsaved.
    if (!isDirty_ && text == liveContent_) return;
    save(text);
}

bool EditingSession::save(const std::string& text) {
    if (fileChangedOnDisk_ && selectedNote_) {
        // A Save once the banner could be read is the user's answer: the text goes over the
        // change shown (which is kept aside). One sooner was on its way before the banner came
        // (Ctrl+S typed as an agent's write arrived), and one while the reader hides the banner
        // answers nothing: neither writes over text the editor never had, and the banner shows
        // and stays. (A file gone meanwhile, or holding what the editor had, loses nothing.)
        if (!bannerRead()) {
            const OnDisk disk = readSelectedFile();
            if (differsFromKnown(disk) && !(disk.readable && disk.bytes == text)) {
                context_.owner.operation([&] {
                    set(Change::isReadingPreview, isReadingPreview_, false);
                    context_.owner.showStatus("Not saved: " + selectedNote_->relativePath + " changed on disk");
                });
                return false;
            }
        }
        return saveOverOutsideChange(text);
    }
    bool written = false;
    context_.owner.operation([&] {
        // A move's rewrite of this note's links that the editor has not taken yet goes into the
        // text saved, rather than being written over.
        if (selectedNote_ && isDirty_ && text == liveContent_ && !readOnlyNotice_) {
            const OnDisk disk = readSelectedFile();
            if (disk.readable && lastSavedContent_ != disk.bytes && foldLinkRewrites(disk.bytes)) {
                written = writeSelected(liveContent_);
                return;
            }
        }
        written = writeSelected(text);
    });
    return written;
}

bool EditingSession::saveOverOutsideChange(const std::string& text) {
    if (!selectedNote_) return true;
    bool written = false;
    context_.owner.operation([&] {
        const std::uint64_t mark = lastLinkRewrite();
        OnDisk disk = readSelectedFile();
        if (disk.readable && !readOnlyNotice_) adoptOutsideText(std::move(disk.bytes), mark);
        written = writeSelected(text);
    });
    return written;
}

void EditingSession::adoptOutsideText(std::string text, std::uint64_t mark) {
    lastSavedContent_ = std::move(text);
    knownIsOutsideText_ = true;
    linkRewriteMark_ = mark;
}

bool EditingSession::writeSelected(const std::string& text) {
    if (!selectedNote_) return true;
    if (readOnlyNotice_) {
        context_.owner.showStatus("Not saved: " + selectedNote_->relativePath + " is shown read-only");
        return false;
    }
    // The file is compared with what the editor last loaded or saved just before it is written:
    // a change the watcher has not reported yet (an agent's append a moment ago) is not written
    // over, the banner asks about it. One that cannot be compared just now is not written over
    // either, and no change is claimed: the user saves again in a moment.
    const OnDisk disk = readSelectedFile();
    if (disk.unknown) {
        context_.owner.showStatus("Not saved: " + selectedNote_->relativePath +
                                  " could not be checked just now (out of file descriptors or memory); try again");
        return false;
    }
    if (differsFromKnown(disk)) {
        set(Change::fileChangedOnDisk, fileChangedOnDisk_, true);
        set(Change::isReadingPreview, isReadingPreview_, false);
        context_.owner.showStatus("Not saved: " + selectedNote_->relativePath + " changed on disk");
        return false;
    }
    const std::uint64_t mark = lastLinkRewrite();
    // Another program's text the user chose to write over is kept aside first: no save destroys
    // text the user may not have read whole.
    std::optional<fs::path> kept;
    if (knownIsOutsideText_ && disk.readable && disk.bytes != text) {
        try {
            kept = context_.listener.keepReplacedText(selectedNote_->relativePath, disk.bytes);
        } catch (const std::exception& e) {
            context_.owner.showStatus("Not saved: the text " + selectedNote_->relativePath + " holds now could not be kept aside (" +
                                      e.what() + ")");
            return false;
        }
    }
    try {
        files::writeAtomically(selectedNote_->url, text);
    } catch (const std::exception& e) {
        // The replaced text is still the note's: its copy goes.
        if (kept) {
            std::error_code ec;
            fs::remove(*kept, ec);
        }
        context_.owner.showStatus(std::string("Save failed: ") + e.what());
        return false;
    }
    // The written text is the editor's text and the page's from now on: a page drawn afresh, the
    // publishing marks and the outline start from it, not from the text loaded before.
    lastSavedContent_ = text;
    knownIsOutsideText_ = false;
    linkRewriteMark_ = mark;
    liveContent_ = text;
    set(Change::isDirty, isDirty_, false);
    set(Change::fileChangedOnDisk, fileChangedOnDisk_, false);
    set(Change::stats, stats_, DocStats(text));
    set(Change::editorContent, editorContent_, text);
    // The sidebar, backlinks and search take the saved text now rather than when the watcher
    // reports the write.
    context_.session.refresh({selectedNote_->relativePath});
    if (kept) context_.listener.replacedTextKept(selectedNote_->relativePath, *kept);
    return true;
}

void EditingSession::showWrittenText(std::string text) {
    liveContent_ = text;
    set(Change::stats, stats_, DocStats(text));
    set(Change::editorContent, editorContent_, std::move(text));
    replaceEditorText(true);
}

void EditingSession::reloadEditorFromDisk() {
    if (!selectedNote_) return;
    context_.owner.operation([&] {
        const std::uint64_t mark = lastLinkRewrite();
        const auto& vault = context_.session.vault();
        OnDisk disk = readSelectedFile();
        if (disk.unknown) {
            context_.owner.showStatus("Could not read " + selectedNote_->relativePath + " just now (out of file descriptors or memory); try again");
            return;
        }
        if (disk.readable && text::isValidUTF8(disk.bytes)) {
            takeFileText(std::move(disk.bytes), mark, true);
        } else if (disk.present) {
            // The file is there but no longer text: the editor shows it read-only.
            loadFile(disk, mark);
        } else if (vault && vault->note(selectedNote_->relativePath) == nullptr) {
            // The note is gone: discarding the editor's text leaves the vault's first note.
            moveSelectionToFirstNote();
            renderSelected();
        } else {
            return;
        }
        runPendingSwitch();
    });
}

void EditingSession::keepMine() {
    if (!selectedNote_) return;
    context_.owner.operation([&] {
        // The file's present text is the one the user chose to overwrite: it is no outside change
        // any more, and the editor stays dirty against it.
        const std::uint64_t mark = lastLinkRewrite();
        if (OnDisk disk = readSelectedFile(); disk.readable) {
            adoptOutsideText(std::move(disk.bytes), mark);
            set(Change::isDirty, isDirty_, liveContent_ != *lastSavedContent_);
        }
        set(Change::fileChangedOnDisk, fileChangedOnDisk_, false);
        runPendingSwitch();
    });
}

// ---- the reader ----

void EditingSession::jumpToHeading(const std::string& slug) {
    if (!selectedNote_) return;
    context_.owner.operation([&] {
        if (isDirty_) {
            // The reader must show the text being edited; when it cannot be saved the editor
            // stays, and while the banner waits for an answer the jump waits too.
            if (!proceed(leaveCurrentNote(), [this, slug] { jumpToHeading(slug); })) return;
            renderSelected();
        }
        // The editor is hidden: it edits nothing now.
        releaseLock();
        set(Change::isReadingPreview, isReadingPreview_, true);
        set(Change::readerScrollSlug, readerScrollSlug_, std::optional<std::string>(slug));
        ++readerScrollToken_;
        changed(Change::readerScrollToken);
    });
}

void EditingSession::setReadingPreview(bool reading) {
    context_.owner.operation([&] {
        // A hidden editor edits nothing: agents may write the note again.
        if (reading) releaseLock();
        set(Change::isReadingPreview, isReadingPreview_, reading);
    });
}

}  // namespace welmora
