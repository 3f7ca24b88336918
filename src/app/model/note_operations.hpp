#pragma once
// NoteOperations: what the user does to notes as files: the naming sheet's request, and making,
// renaming, moving, duplicating and deleting notes through the open vault's service.
//
// Threading: every member runs on the main thread, and every change is delivered there. The
// writes run on the owner's worker through the vault service (AgentServerStore::runService);
// their outcome comes back on the main thread as one operation of the owner. The store reads the
// open vault from the owner's vault session and saves, waits for or follows the open note through
// the owner's editing session; it does not know the owner.
#include "app/model/note_name_request.hpp"
#include "app/model/store_owner.hpp"
#include "app/model/subscription.hpp"
#include "kit/vault/note.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace welmora {

class AgentServerStore;
class EditingSession;
class VaultSession;

class NoteOperations {
public:
    // What changed: the naming sheet's request; a note was created (and selected).
    enum class Change { noteNameRequest, noteCreated };

    // How the owner ends a successful operation.
    class Host {
    public:
        // Brings the vault up to date for `touched` (all of it when absent), then selects
        // `select`, reports `status` and runs `then` (when given).
        virtual void finishNoteOperation(const std::optional<std::string>& select, std::string status,
                                         std::optional<std::vector<std::string>> touched, std::function<void()> then) = 0;

    protected:
        ~Host() = default;
    };

    // What the store takes from its owner.
    struct Context {
        // Each operation runs as one of the owner's; its status line ("Create failed: …").
        StoreOwner& owner;
        Host& host;
        // The configured language model, for drafting a new note.
        const LanguageModelSource& languageModels;
        // The open vault, where new names are checked and folders listed.
        VaultSession& session;
        // The open note: saved before an operation touches it, waited for while the conflict
        // banner asks, followed to its new path after a move.
        EditingSession& editing;
        // Whether the open vault's service runs, and the way to run a write through it, in order
        // with every other call into it.
        AgentServerStore& server;
    };

    explicit NoteOperations(Context context);
    NoteOperations(const NoteOperations&) = delete;
    NoteOperations& operator=(const NoteOperations&) = delete;

    // Calls `fn` after each change, once the owner's operation under way ends (see hold).
    Subscription observe(std::function<void(Change)> fn) { return signal_.observe(std::move(fn)); }
    // The owner's operations: the changes made meanwhile are delivered when the outermost ends.
    void hold() { signal_.hold(); }
    void release() { signal_.release(); }

    // How a failure of the vault service reads in the status line ("invalid name", …).
    static std::string describe(const std::exception& error);

    // ---- state ----
    // What the naming sheet is asked to do; absent while it is not shown.
    const std::optional<NoteNameRequest>& noteNameRequest() const { return noteNameRequest_; }
    // The selected note's folder; "" at the root and without a selection.
    std::string currentFolder() const;
    // The folders a note can be moved to: the root, every folder that directly holds a note, and
    // every other folder of the vault on disk (an empty one too), hidden ones left out.
    std::vector<std::string> folderPaths() const;
    // The path of the note created last, relative to the vault; "" before the first. A note
    // made opens in the editor (reading mode ends), and `noteCreated` tells of it.
    const std::string& createdPath() const { return createdPath_; }

    // ---- operations ----
    // Each runs as one operation of the owner and reports its outcome in the status. An
    // operation on the selected note saves its unsaved text first and stops when that fails;
    // while the conflict banner waits for an answer it waits too, and runs once the banner is
    // answered.
    void setNoteNameRequest(const std::optional<NoteNameRequest>& request);
    // A new note holding a level-one heading with the name.
    void newNote(const std::string& name, const std::string& folder);
    // The note an unresolved link asks for, with a drafted summary and tags when `draft` and a
    // language model is configured.
    void createUnresolved(const std::string& target, bool draft);
    // Renames within the note's folder and rewrites the links to it.
    void renameNote(const Note& note, const std::string& newName);
    // Moves into another folder and rewrites the links to it.
    void moveNote(const Note& note, const std::string& folder);
    // A copy beside the note, named with " copy".
    void duplicateNote(const Note& note);
    // Moves the note to the vault's trash folder.
    void deleteNote(const Note& note);

private:
    template <typename T>
    void set(Change change, T& member, T value);
    // Saves the unsaved text of `note` when it is the selected one, and answers whether the
    // operation goes on; on a wait, `retry` runs after the banner's answer.
    bool leaveBeforeOperation(const Note& note, std::function<void()> retry);
    std::string uniqueNotePath(const std::string& base, const std::string& folder) const;
    // Writes a new note through the service; then reloads, selects it and reports the creation
    // or its failure.
    // `content` runs on the worker and answers the text and whether a model drafted it.
    void createThroughService(std::string path, std::function<std::pair<std::string, bool>()> content);
    void performMove(const std::string& from, const std::string& to, const std::string& verb);

    Context context_;
    HeldSignal<Change> signal_;
    std::optional<NoteNameRequest> noteNameRequest_;
    std::string createdPath_;
};

}  // namespace welmora
