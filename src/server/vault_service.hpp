#pragma once
// VaultService: every operation the local server offers on one vault, over its own note list
// and link, tag and full-text indexes, built whole when the service opens (or when first needed)
// and then updated for the paths each change touched; or over the indexes another owner keeps
// (an IndexKeeper: the window's model), which it reads and has brought up to date after each of
// its changes. Every path from outside is confined to the vault first.
// Changes serialise with each other on one mutex; reads share a second one, which a change holds
// alone only while it puts its already worked-out update in place (when notes come or go, that
// includes resolving again the links that may name them), so a read never waits for a change's
// file work or parsing (and, when an operation needs the edit coordinator, the
// coordinator's mutex is taken after them).
#include "kit/lint/lint_finding.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/vault/index_cache.hpp"
#include "kit/vault/index_set.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/mention_scanner.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"
#include "server/note_answer_cache.hpp"
#include "server/note_answer_flights.hpp"
#include "server/note_record_cache.hpp"
#include "server/pending_move.hpp"
#include "server/edit_coordinator.hpp"
#include "server/wire_record_writer.hpp"
#include "server/wire_records.hpp"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace welmora {

// The eight ways a service operation fails by its own rules. Anything else (a file that is not
// UTF-8, a folder that cannot be made) is the file system's IOError, passed on unchanged.
class VaultServiceError : public Error {
public:
    enum class Kind { userEditing, invalidPath, notFound, alreadyExists, notMarkdown, confirmationRequired, targetNotFound, unsupported };

    explicit VaultServiceError(Kind kind, std::optional<Date> since = std::nullopt);
    // A failure whose case alone would not tell the caller what to change: `detail` is the
    // whole sentence the interfaces show in place of the case's usual text.
    VaultServiceError(Kind kind, std::string detail);
    Kind kind() const { return kind_; }
    // The lock time of userEditing.
    std::optional<Date> since() const { return since_; }
    const std::optional<std::string>& detail() const { return detail_; }

private:
    Kind kind_;
    std::optional<Date> since_;
    std::optional<std::string> detail_;
};

// A write or patch was made (its rename done: the note holds the new text, journaled and indexed),
// but the note's record could not be made for the answer (memory ran short, or a value of its
// frontmatter has no JSON form). This is no failure of the change, which stands: the interfaces
// answer that the note was written (answer()), never that nothing was.
class NoteWrittenWithoutRecord : public Error {
public:
    NoteWrittenWithoutRecord(std::string relativePath, const std::string& why);
    const std::string& relativePath() const { return relativePath_; }
    // The answer in the record's place: {"path": the note's path, "written": true, "message":
    // what()}.
    std::string answer() const;

private:
    std::string relativePath_;
};

// How a write treats a note that exists: "create" refuses it, "overwrite" replaces it, "append"
// and "prepend" join the new text after or before the old one, with nothing in between.
class WriteMode {
public:
    enum Value { create, overwrite, append, prepend };

    constexpr WriteMode(Value value) : value_(value) {}  // NOLINT: reads like the enumeration
    constexpr operator Value() const { return value_; }

    // Exact, case-sensitive; nothing for any other text.
    static std::optional<WriteMode> fromString(std::string_view text);
    std::string_view string() const;

private:
    Value value_;
};

class VaultService {
public:
    // What the interfaces say of a failure for want of descriptors or memory (an IOError that
    // isTemporary): nothing is known of the note or the vault, so it is neither missing nor
    // invalid, and the request may simply be made again.
    static constexpr const char* shortageMessage =
        "The vault cannot be read just now: the server is out of file descriptors or memory; try again shortly";

    // When the note list and the indexes are read: when the service is made, or when the first
    // operation that needs them comes (that operation waits for the reading; until then the
    // service holds none of them, and `update` has nothing to bring up to date).
    enum class Indexing { atOnce, onFirstUse };

    // Builds the note list and the indexes (at once, or on first use); never fails (a missing
    // folder is an empty vault). Without a coordinator nothing is locked and nothing is
    // journaled. With `indexCache` (a folder, IndexCache::folderFor the vault), the first
    // reading takes the indexes kept there by an earlier run and reads only the notes that
    // changed since; the indexes are kept there again after a whole reading (on a thread of
    // their own, which holds changes off meanwhile but never reads) and when the service goes.
    explicit VaultService(const std::filesystem::path& root, std::shared_ptr<EditCoordinator> coordinator = nullptr,
                          Indexing indexing = Indexing::atOnce, std::optional<std::filesystem::path> indexCache = std::nullopt);

    // The note list and indexes of a vault as another owner keeps them (the window's model, which
    // shows them), for a service that reads them rather than a copy of its own. Any thread may
    // call it.
    class IndexKeeper {
    public:
        // Told every set the keeper makes, in the order made, on the thread that made it and
        // under the keeper's own lock: it must neither block on the keeper nor call into it.
        using Follower = std::function<void(const IndexSet&)>;

        // Calls `follower` with every set made from now on, until `unfollow` with the number
        // answered; answers that number and the newest set, together.
        virtual std::pair<std::uint64_t, IndexSet> follow(Follower follower) = 0;
        virtual void unfollow(std::uint64_t number) = 0;
        // Brings the indexes up to date for these vault-relative paths, changed on disk (a
        // folder stands for the notes below it); the set made is told to the followers before
        // it returns. Throws TemporaryFailure when the paths could not be looked at for want of
        // descriptors or memory (nothing is made then).
        virtual void update(const std::vector<std::string>& relativePaths) = 0;
        // Reads the vault whole again, likewise.
        virtual void rebuild() = 0;

    protected:
        ~IndexKeeper() = default;
    };
    // A service over the indexes `keeper` keeps: it reads none of its own, and each of its
    // changes has the keeper bring them up to date before it answers (so an agent reads its own
    // write back at once). Without a cache of its own.
    VaultService(const std::filesystem::path& root, std::shared_ptr<EditCoordinator> coordinator, std::shared_ptr<IndexKeeper> keeper);
    ~VaultService();
    VaultService(const VaultService&) = delete;
    VaultService& operator=(const VaultService&) = delete;

    // The vault folder: absolute, lexically normal, symbolic links resolved.
    const std::filesystem::path& root() const { return root_; }
    // The form root() takes for a service made over `root`: the name its locks and journal
    // entries carry.
    static std::filesystem::path standardRoot(const std::filesystem::path& root);

    // Full rebuild of the note list and the three indexes (nothing while they were never read).
    void reindex();
    // Whether the note list and the indexes have been read (a keeper's always have).
    bool indexed() const { return indexed_.load(std::memory_order_acquire); }
    // How many notes the last reading of the indexes read from their files (all of them, unless
    // a cache gave the others), and whether a cache was used. A service over a keeper's indexes
    // reads none itself.
    struct Reading {
        std::size_t notesRead = 0;
        bool fromCache = false;
    };
    Reading lastReading() const;
    // Keeps the indexes in the cache folder now, when there is one and they changed since they
    // were last kept.
    void saveIndexCache();
    // The files at these vault-relative paths changed outside the service (written, created,
    // removed): the note list and the indexes are brought up to date for them alone, with the
    // same outcome as reindex(). Paths that are not notes, nor were, are passed over.
    void update(const std::vector<std::string>& relativePaths);

    // The caller's path in its standard form: spaces and tabs trimmed once, every leading "/"
    // dropped, "." and ".." steps applied; nothing when that is empty, leaves the vault, or holds
    // a NUL or control character. "" names the vault folder itself. This is the form reported,
    // journaled, lock-checked and tested against a key's folder allowlist.
    static std::optional<std::string> standardizedPath(std::string_view path);

    // Where a path from outside leads inside the vault; throws invalidPath when it leaves the
    // vault, also through a symbolic link whose real location is outside.
    std::filesystem::path fileURL(std::string_view relativePath) const;

    VaultInfoDTO vaultInfo() const;
    PageDTO<NoteSummaryDTO> listNotes(std::optional<std::string_view> folder, bool recursive, std::int64_t offset, std::int64_t limit) const;
    // The reads that name a note refuse the vault folder, a folder, and a named pipe, socket or
    // device with invalidPath (they are never opened for reading), and a missing file with
    // notFound. File-system failures name paths relative to the vault.
    NoteDTO readNote(std::string_view path) const;
    // readNote's record written as JSON (encodeRecord), the same bytes; an answer made before is
    // given again while the note's file and the indexes are as they were when it was made.
    std::shared_ptr<const std::string> readNoteAnswer(std::string_view path) const;
    // readNoteAnswer's bytes as a string of their own: a fresh answer that is not kept is moved
    // into it, a kept one copied.
    std::string readNoteAnswerText(std::string_view path) const;
    // readNoteAnswer's bytes written as one JSON string, quotes included (the text of an MCP
    // tool result); made once for an answer that is kept and kept beside it, so that every
    // reader of a note shares one copy.
    std::shared_ptr<const std::string> readNoteAnswerQuoted(std::string_view path) const;
    // How many note answers are kept now (for tests).
    std::size_t keptAnswers() const { return answers_.size(); }
    // How many readers wait now for a note answer another reader is making (for tests).
    std::size_t readersWaitingForAnswers() const { return answerFlights_.waiting(); }
    // For tests only: runs whenever a note's answer is made from its file, on the reader's
    // thread, before the file is read (also where that read then finds an answer made before
    // still holds, and gives it again).
    std::function<void()> whileAnswerMadeForTests;
    // For tests only: changes the facts of a note's file as a reader of its answer finds them,
    // before and after its read (to show what a file system with a coarse clock would).
    std::function<void(struct statx&)> noteFactsForTests;
    PageDTO<BacklinkDTO> backlinks(std::string_view path) const;
    PageDTO<LinkDTO> outgoingLinks(std::string_view path) const;
    PageDTO<SearchResultDTO> search(std::string_view query, std::int64_t limit) const;
    PageDTO<TagDTO> listTags() const;
    PageDTO<NoteSummaryDTO> notesByTag(std::string_view tag, std::int64_t offset, std::int64_t limit) const;
    PageDTO<Mention> suggestLinks(std::string_view path) const;
    PageDTO<LintFinding> lint() const;

    // The changes. Each confines its paths, refuses a note the user is editing, writes
    // atomically, journals writes, patches and deletes (with a coordinator), and ends by updating
    // the indexes for the paths it touched; changes never interleave. A failed check changes
    // nothing. `agent` labels the journal entry ("agent" when absent); kUsersOwnChange marks the
    // window's own changes for its user (a note made, duplicated or deleted), which are no
    // agent's edits and are not journaled.
    static inline const std::string kUsersOwnChange = "(the user)";

    // A change is made once its file is renamed into place (or removed, or moved): from then on
    // it is journaled, indexed and answered as made, whatever fails after it, and a failure
    // thrown means that nothing was changed. The record a write or patch answers with is made
    // from the text written, not read back from the file.

    // Writes the note in `mode` (creating missing folders) and returns its record, made from the
    // text written. A new note's name must be one a wikilink can reach, and a path through a
    // file is refused, both as invalidPath with a detail that says why; a folder or special file
    // at the path is invalidPath; an existing note whose bytes are not UTF-8 is left as it is
    // (unsupported). Throws NoteWrittenWithoutRecord when the note was written but its record
    // could not be made.
    NoteDTO writeNote(std::string_view path, std::string_view content, WriteMode mode,
                      const std::optional<std::string>& agent = std::nullopt);
    // writeNote's record written as JSON (encodeRecord), the same bytes: a big note's links are
    // written from the parts kept for it, without a record each. When the note was written but
    // its record cannot be made or written, NoteWrittenWithoutRecord's answer.
    std::string writeNoteAnswer(std::string_view path, std::string_view content, WriteMode mode,
                                const std::optional<std::string>& agent = std::nullopt);
    // Moves a file to ".trash/" + its path (a numbered name when that is taken), or removes it
    // for good when `hard`. Folders and the vault folder itself are refused (invalidPath).
    DeleteResultDTO deleteNote(std::string_view path, bool confirm, bool hard,
                               const std::optional<std::string>& agent = std::nullopt);
    // Edits under a heading, at a block id, or one frontmatter key ("heading", "block",
    // "frontmatter"; op "append", "prepend", "replace"; both in any letter case). A note whose
    // bytes are not UTF-8 is left as it is (unsupported).
    // Its record is made as writeNote's (NoteWrittenWithoutRecord when it cannot be).
    NoteDTO patchSection(std::string_view path, std::string_view targetType, std::string_view target, std::string_view op,
                         std::string_view content, const std::optional<std::string>& agent = std::nullopt);
    // patchSection's record written as JSON, as writeNoteAnswer writes writeNote's.
    std::string patchSectionAnswer(std::string_view path, std::string_view targetType, std::string_view target, std::string_view op,
                                   std::string_view content, const std::optional<std::string>& agent = std::nullopt);
    // Moves or renames a file; with `updateLinks`, the wikilinks to it are then rewritten to its
    // new name, which must be one a wikilink can reach (with or without `updateLinks`). The file
    // moves before any link is touched; a linking note that cannot be read or written keeps its
    // links and is named in the result, and only written links are counted. Each rewrite is told
    // to the coordinator. Not journaled. What the rewrites are to be is kept in the vault
    // (PendingMove) from before the rename until they are written, so that a move interrupted
    // between the two is finished by the next service made over the vault; so is a rewrite that
    // could not be made for want of descriptors or memory. Rewrites an earlier move of the same
    // note still owes (its record left) are made to the new name too, and their record follows
    // the note until they are.
    MoveResultDTO moveNote(std::string_view from, std::string_view to, bool updateLinks,
                           const std::optional<std::string>& agent = std::nullopt);
    // The moves that were interrupted after their rename (the process ended), whose link rewrites
    // this service finished when it was made: for each, the links rewritten and the notes whose
    // links could not be (not readable, not writable, gone).
    const std::vector<MoveResultDTO>& finishedMoves() const { return finishedMoves_; }
    // What a finished move is told as: "Finished the interrupted move of a.md to b/a.md: 2 links
    // updated", with "; links not updated in x.md, y.md" when some could not be.
    static std::string finishedMoveMessage(const MoveResultDTO& move);
    // What the interfaces tell (on standard error, and in the window) of the moves an earlier run
    // left unfinished, as this service was made: each finished move, then each record that could
    // not be read (kept aside in the records' folder, its links left as they are).
    std::vector<std::string> interruptedMoveMessages() const;
    // For tests only: runs in a move between its rename and its link rewrites, where a test ends
    // the process as a crash would.
    std::function<void()> afterMoveRenameForTests;
    // For tests only: runs in a move before the record of rewrites an earlier move still owes is
    // pointed at the note's new place (they could not be made), where a test gives back the
    // descriptors it took away.
    std::function<void()> beforeMoveRecordRepointForTests;
    // For tests only: runs in a write, patch or revert right after its rename, where a test takes
    // the process's descriptors away.
    std::function<void()> afterWriteRenameForTests;
    // For tests only: runs as the record of a note just written is made, where a test throws as
    // a failure to make it would (memory running out).
    std::function<void()> makingWrittenRecordForTests;
    // Writes back the text from before a journaled change of this vault, or removes the file the
    // change created; marks the entry reviewed.
    RevertResultDTO revertAgentEdit(const UUID& id);

    std::vector<AgentEdit> recentAgentEdits(std::size_t limit) const;
    void markAgentEditReviewed(const UUID& id);

private:
    struct Located {
        std::filesystem::path url;  // confined location
        std::string relativePath;   // standardized relative path
    };
    void ensureUnlocked(const std::string& relativePath) const;
    Located locate(std::string_view path) const;
    // `locate` of a path that is standardized already (a journal entry's, a located one's): it
    // is not standardized again, which could name another note (" x.md" would become "x.md").
    Located locateStandard(std::string relativePath) const;
    // The entry itself at a confined path: the confined folder and the last name, so a symbolic
    // link is moved or removed as a link, never the file it leads to.
    Located locateEntry(std::string_view path) const;
    Located entryAt(Located located) const;
    // The folders a change made for its file: removed again (where still empty) unless the
    // change went through and set `kept`, so a write that fails leaves no new folder behind.
    struct MadeFolders {
        std::vector<std::filesystem::path> folders;
        bool kept = false;
        MadeFolders() = default;
        MadeFolders(MadeFolders&& other) noexcept : folders(std::move(other.folders)), kept(other.kept) { other.kept = true; }
        MadeFolders& operator=(MadeFolders&&) = delete;
        ~MadeFolders();
    };
    // Creates the folder `url` (below the vault) and every missing folder above it, one confined
    // step at a time.
    MadeFolders createFolders(const std::filesystem::path& url) const;
    // Records the change in the coordinator's journal (nothing without one). The change is made
    // by then: a journal that cannot take it is said on standard error, not thrown.
    void journal(const std::string& relativePath, std::optional<std::string> before, std::optional<std::string_view> after,
                 const std::optional<std::string>& agent) const;
    static std::set<std::string, std::less<>> targetForms(std::string_view relativePath, std::string_view name);
    // A note's record, read from its file; called without `mutex_`, which the record's lookups in
    // the note list and the link index take themselves (noteRecord).
    NoteDTO readRecord(std::string_view path) const;
    // The same for a path that is standardized already (as locateStandard). With `links`, the
    // record's links are resolved there instead (noteRecord).
    NoteDTO readRecordStandard(std::string relativePath, ResolvedLinks* links = nullptr) const;
    // A note's file opened below the vault folder and looked at before it is read.
    struct OpenNote;
    // The note at `relativePath` (standardized, not the vault folder) opened below the vault
    // folder: notFound when there is none, invalidPath when it is no regular file. Nothing when it
    // must be found the long way (locateStandard): no vault folder open, or the kernel refused
    // the way for a reason of its own.
    std::optional<OpenNote> openStandard(const std::string& relativePath) const;
    // The record of an opened note: its text read (UTF-8 or an IOError), its facts after the read
    // taken into `open`. Without `mutex_`, as noteRecord, whose `generation` and `links` it
    // passes on.
    NoteDTO readOpen(std::string relativePath, OpenNote& open, std::uint64_t* generation = nullptr, ResolvedLinks* links = nullptr) const;
    // readOpen in two steps: the opened note's text as read, its facts after the read taken into
    // `open`; then the record of that text (UTF-8 or an IOError).
    std::string readOpenText(const std::string& relativePath, OpenNote& open) const;
    NoteDTO recordOfOpen(std::string relativePath, OpenNote& open, std::string content, std::uint64_t* generation, ResolvedLinks* links) const;
    // A note as a write or patch left it: where it lies, the text renamed into place, and the
    // parts of its record from the index update's parse of that text (nothing when the update
    // made none: the record's parts are then made from the text).
    struct Written {
        Located located;
        std::string text;
        std::shared_ptr<const NoteFileParts> parts;
    };
    // The file parts of writeNote and patchSection: write, journal and update the indexes.
    Written writeNoteFile(std::string_view path, std::string_view content, WriteMode mode, const std::optional<std::string>& agent);
    Written patchNoteFile(std::string_view path, std::string_view targetType, std::string_view target, std::string_view op,
                          std::string_view content, const std::optional<std::string>& agent);
    // The record of a note just written, made from the text written (the file is not read back:
    // the write is made, and reading it could fail where making the record cannot). With
    // `links`, the record's links are resolved there (as noteRecord). Throws
    // NoteWrittenWithoutRecord when it cannot be made.
    NoteDTO writtenRecord(Written written, ResolvedLinks* links = nullptr) const;
    // writtenRecord written as JSON, or NoteWrittenWithoutRecord's answer.
    std::string writtenAnswer(Written written) const;
    // readNoteAnswer, or with `kind` quoted readNoteAnswerQuoted.
    std::shared_ptr<const std::string> noteAnswer(std::string_view path, NoteAnswerFlights::Kind kind) const;
    // The answer of `kind` made from the opened note `relative`, whose key was `now` when it was
    // looked at, `settled` then or not (NoteAnswerFlights); a record answer is kept when it may be.
    // Of a file not yet settled, with what it was made from; `earlier` (NoteAnswerFlights::Make)
    // is given back when the file, as read now, is its source.
    NoteAnswerFlights::Made makeNoteAnswer(const std::string& relative, OpenNote& open, const NoteAnswerKey& now, NoteAnswerFlights::Kind kind,
                                           bool settled, const NoteAnswerFlights::Made* earlier) const;
    Note existingNote(std::string_view path) const;
    static StatDTO stat(const std::filesystem::path& url);
    static StatDTO stat(int fd);
    // `before` and `after`: the file's facts before and after `content` was read, when known;
    // the parts of the record that depend on the file alone are then kept for the next read.
    // Takes `mutex_` shared for the lookups in the note list and the link index alone.
    // `generation`, when given, receives the indexes' generation the links were resolved in;
    // `lookedAtNs` is FileStamp::clock() as read before `before` was taken. With `links`, the
    // outgoing links are resolved there, compactly, instead of in the record. `parts`, when
    // given, are those of `content` already (a write's, from its index update's parse).
    NoteDTO noteRecord(std::string relativePath, const std::filesystem::path& url, std::string content, StatDTO facts,
                       const struct stat* before = nullptr, const struct stat* after = nullptr, std::uint64_t* generation = nullptr,
                       std::int64_t lookedAtNs = 0, ResolvedLinks* links = nullptr,
                       std::shared_ptr<const NoteFileParts> parts = nullptr) const;
    NoteSummaryDTO summary(const Note& note) const;
    std::vector<LinkDTO> outgoingLinkDTOs(std::string_view content, const Note& note) const;
    std::vector<LinkDTO> linkDTOs(const std::vector<Wikilink>& wikilinks, const Note& note) const;
    std::vector<LinkDTO> linkDTOs(const NoteLinkList& links, const Note& note) const;
    // Where each of the kept links leads, as ResolvedLinks holds it. Under `mutex_`.
    void resolveLinks(const NoteFileParts& parts, const Note& note, ResolvedLinks& links) const;
    // Reads the note list and the indexes if they never were (over a keeper's: has the paths an
    // earlier update could not look at looked at again); every operation that uses them calls it
    // first, without holding `writeMutex_` or `mutex_`.
    void ensureIndexed() const;
    // The note list and the indexes the service reads: its own, or the set its keeper made last.
    // Under `mutex_` (shared will do), or with `writeMutex_` held over the service's own.
    const Vault& indexedVault() const { return shared_.vault ? *shared_.vault : *vault_; }
    const LinkIndex& indexedLinks() const { return shared_.links ? *shared_.links : linkIndex_; }
    const TagIndex& indexedTags() const { return shared_.tags ? *shared_.tags : tagIndex_; }
    SearchIndex& indexedSearch() const { return shared_.search ? *shared_.search : *searchIndex_; }
    // Takes a set the keeper made (with `mutex_` alone, the readers' lock).
    void adopt(const IndexSet& set);
    // Both run with `writeMutex_` held. The full rebuild reads everything into new indexes and
    // swaps them in; the update reads the touched notes, then applies them under `mutex_`.
    // `fromCache`: the first reading, which may take the indexes kept in the cache folder.
    void rebuildAll(bool fromCache = false);
    // Keeps the indexes in the cache folder; with `writeMutex_` held.
    void keepIndexes();
    // Asks the keeper thread to keep them: it takes `writeMutex_` once the caller lets it go.
    void keepIndexesAside();
    // Removes the temporary files of note writes that earlier runs left behind (killed in the
    // middle of a write), in the vault's folders that are not hidden; a write still under way
    // keeps its file (files::removeLeftoverTemporary). Done when the service is made.
    void removeLeftoverTemporaries() const;
    // Finishes the link rewrites of moves that earlier runs began and never ended (their
    // records, PendingMove), into finishedMoves_. Done when the service is made, before the
    // vault is read.
    void finishInterruptedMoves();
    // Rewrites the links of `plan` in its notes (their paths as before the move); into `result`.
    // Whether the move is over: false when a note could not be read or written for want of
    // descriptors or memory, whose rewrite the move's record keeps for the next opening.
    bool rewriteLinks(const PendingMove::Plan& plan, MoveResultDTO& result, std::vector<std::string>* paths);
    // Brings the indexes up to date for the paths; when that fails (the paths cannot be looked
    // at for want of descriptors or memory, or cannot be read), leaves the indexes to be read
    // whole at the next operation. Never throws: the change it follows is made.
    // `known`: notes whose text the change has just written, taken as they are rather than read
    // back (IndexUpdate::read); `parts`, when given, receives the record's parts of the first of
    // them from the same parse that brings the indexes up to date (nothing when the update made
    // none).
    void updateIndexes(std::vector<std::string> relativePaths, std::vector<NoteText> known = {},
                       std::shared_ptr<const NoteFileParts>* parts = nullptr);
    void updateIndexesNow(std::vector<std::string> relativePaths, std::vector<NoteText> known,
                          std::shared_ptr<const NoteFileParts>* parts);
    // The paths a change at `located` touches: as the caller named it and as it really lies.
    void touched(std::vector<std::string>& paths, const std::filesystem::path& url, const std::string& relativePath) const;
    // The indexes brought up to date after a write of the one note at `url` (see touched).
    void updateIndexesFor(const std::filesystem::path& url, const std::string& relativePath);
    // The same after a write or patch renamed `text` into place at `located`, from that text
    // (the note is not read back) and one parse of it, which also makes the parts of its record:
    // those are returned and kept for the next read of the file while it holds that text.
    // `facts` are the written file's just after its rename (files::writeAtomically), `writtenAtNs`
    // FileStamp::clock() as read before the write.
    std::shared_ptr<const NoteFileParts> updateIndexesAfterWrite(const Located& located, std::string_view text, const struct stat& facts,
                                                                 std::int64_t writtenAtNs);
    // The same failure told in the vault's own terms: every path in its message relative to the
    // vault folder, so no answer shows where the vault lies on the disk. The operations that
    // touch files end with it.
    IOError relativeError(const IOError& error) const;

    // Held by every change for its whole length: changes never interleave. Only a change writes
    // the members below, so while holding it a change reads them without `mutex_`.
    mutable std::mutex writeMutex_;
    // Set once the note list and the indexes have been read (with `writeMutex_` held).
    std::atomic<bool> indexed_ = false;
    // Reads share it (the full-text search too: the index locks its database itself); a change
    // holds it alone only to put an update or a rebuilt set of indexes in place.
    mutable std::shared_mutex mutex_;
    std::filesystem::path root_;
    std::unique_ptr<Vault> vault_;
    LinkIndex linkIndex_;
    TagIndex tagIndex_;
    std::unique_ptr<SearchIndex> searchIndex_;
    Date indexedAt_;
    std::shared_ptr<EditCoordinator> coordinator_;
    FileDescriptor rootFolder_;  // the vault folder, opened once for the kernel-confined reads
    // Title, tags, frontmatter and links of the notes read, while their files are unchanged.
    mutable NoteRecordCache noteParts_;
    // Moves on, with `mutex_` held alone, at every change of the note list or the indexes: an
    // answer made in one generation holds in no other.
    std::atomic<std::uint64_t> generation_{0};
    // The finished answers of note reads (readNoteAnswer).
    mutable NoteAnswerCache answers_;
    // The answers of note reads being made, shared by the readers asking for them at once.
    mutable NoteAnswerFlights answerFlights_;
    // The folder the indexes are kept in between runs, each note's stamp as it was read for the
    // indexes, whether the indexes changed since they were last kept, and the last reading.
    // Written with `writeMutex_` held.
    std::optional<IndexCache> cache_;
    FileStamps stamps_;
    bool unsaved_ = false;
    Reading reading_;
    // The thread that keeps the indexes after a whole reading, when asked (`keepWanted_`);
    // stopped and joined before the service goes.
    std::mutex keeperMutex_;
    std::condition_variable_any keeperWake_;
    bool keepWanted_ = false;
    std::jthread keeper_;
    std::vector<MoveResultDTO> finishedMoves_;
    // Over a keeper's indexes: the keeper, the number it follows the service by, the set it made
    // last (under `mutex_`), and the paths of changes it could not look at yet (for want of
    // descriptors or memory; with `writeMutex_` held), looked at again at the next operation.
    std::shared_ptr<IndexKeeper> indexKeeper_;
    std::uint64_t following_ = 0;
    IndexSet shared_;
    std::vector<std::string> unseenPaths_;
    std::atomic<bool> hasUnseenPaths_ = false;
    std::vector<PendingMove::Unreadable> unreadableMoveRecords_;
};

}  // namespace welmora
