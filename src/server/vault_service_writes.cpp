#include "server/vault_service.hpp"
#include "server/vault_service_detail.hpp"

#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/link_rewriter.hpp"
#include "kit/markdown/section_patcher.hpp"
#include "kit/markdown/yaml_loader.hpp"
#include "kit/support/files.hpp"
#include "kit/support/numbered_name.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/file_stamp.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fs = std::filesystem;

namespace welmora {

using namespace vault_service_detail;

namespace {

// The refusal of a change to a note whose bytes are not UTF-8 text: the change could not keep
// them (a write would replace them, and the journal holds text only).
VaultServiceError notText(const std::string& relativePath) {
    return VaultServiceError(VaultServiceError::Kind::unsupported,
                             relativePath + " is not UTF-8 text; changing it here would lose what it holds");
}

// The name a move or a new note gives must be one a wikilink can reach, or no link could ever
// point at the note (and a move could not rewrite the links to it).
void requireLinkableName(const fs::path& url) {
    const std::string name = url.stem().string();
    try {
        LinkRewriter::rename("", {}, name);
    } catch (const InvalidLinkTargetError&) {
        throw VaultServiceError(VaultServiceError::Kind::invalidPath,
                                "Invalid path: \"" + name + "\" cannot be a note's name, since no wikilink could reach it "
                                "(a name may not hold \"#\", \"|\", \"[[\", \"]]\" or a line break, end in \"]\", "
                                "or be only spaces)");
    }
}

bool hasMarkdownExtension(const fs::path& url) {
    std::string extension = url.extension().string();
    if (extension.empty()) return false;
    return Note::markdownExtensions().contains(text::lowercase(std::string_view(extension).substr(1)));
}

// Renames the entry `from` to `to` without ever replacing what stands at `to`; false when
// something does. A file system without the no-replace rename gets the plain rename after a
// test for the destination.
bool renameWithoutReplacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throwIOError("cannot move " + from.string() + " to", to, errno);
    if (entryExists(to)) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) throwIOError("cannot move " + from.string() + " to", to, errno);
    return true;
}

// The frontmatter with `key` set to `value`. The value is written as given (so "[a, b]" sets a
// list) when it is one line and the block then reads back with every other key as it was and the
// key present; otherwise as a quoted text, which must read back the same way with the value as
// given. A block that reads no other way is refused rather than broken (unsupported). A block
// that did not load before cannot be checked: it gets the quoted form, which adds no key.
std::string patchedFrontmatter(const std::optional<std::string>& yaml, std::string_view key, SectionPatcher::Op op,
                               std::string_view value) {
    std::optional<std::string_view> given = yaml ? std::optional<std::string_view>(*yaml) : std::nullopt;
    std::string quoted = SectionPatcher::patchFrontmatterText(given, key, op, value);
    const std::optional<YAMLMap> before = Frontmatter::loadedKeys(yaml);
    if (!before) return quoted;
    const YAMLMap others = Frontmatter::without(*before, key);
    auto keepsOthers = [&](const std::optional<YAMLMap>& after) { return after && Frontmatter::without(*after, key) == others; };

    if (value.find_first_of("\r\n") == std::string_view::npos) {
        std::string plain = SectionPatcher::patchFrontmatter(given, key, op, value);
        std::optional<YAMLMap> after = Frontmatter::loadedKeys(plain);
        if (keepsOthers(after) && lookup(*after, key)) return plain;
    }
    std::optional<YAMLMap> after = Frontmatter::loadedKeys(quoted);
    if (keepsOthers(after)) {
        const YAMLValue* written = lookup(*after, key);
        if (written && *written == YAMLValue(std::string(value))) return quoted;
    }
    throw VaultServiceError(VaultServiceError::Kind::unsupported);
}

// A record an earlier move of a note left, whose rewrites are owed to the note wherever it goes:
// its place among the records left, and the owed record that leads on from where it ends
// (nothing: it ends where the note is now).
struct OwedRecord {
    std::size_t record;
    std::optional<std::size_t> next;
};

// Where the vault path `relativePath` leads when an entry stands there now, else nothing (a path
// that leaves the vault leads nowhere). Throws TemporaryFailure when that cannot be told for
// want of descriptors or memory.
std::optional<fs::path> standingAt(const fs::path& root, const std::string& relativePath) {
    std::optional<fs::path> url = relativePath.empty() ? std::nullopt : files::confine(root, relativePath);
    if (!url) return std::nullopt;
    struct stat facts{};
    if (::lstat(url->c_str(), &facts) == 0) return url;
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throwIOError("cannot look at", *url, errno);
}

// The records of `left` whose rewrites are owed to the note now at `place`: those that end there,
// and, back along the way the note came, those that end where an owed record starts and nothing
// stands now (a move whose rewrites could not be carried on leaves its record naming the place
// it was made for, and the records of the later moves lead on from there).
std::vector<OwedRecord> owedTo(const std::vector<PendingMove::Left>& left, const std::string& place, const fs::path& root) {
    std::vector<OwedRecord> owed;
    std::vector<bool> taken(left.size(), false);
    // Each place the note was at, with the owed record that leads on from it.
    std::vector<std::pair<std::string, std::optional<std::size_t>>> places{{place, std::nullopt}};
    for (std::size_t p = 0; p < places.size(); ++p) {
        const auto [at, next] = places[p];
        // Another note stands where this one was: the records ending there are that note's.
        if (next && standingAt(root, at)) continue;
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (taken[i] || left[i].plan.to != at) continue;
            taken[i] = true;
            owed.push_back(OwedRecord{i, next});
            places.emplace_back(left[i].plan.from, owed.size() - 1);
        }
    }
    return owed;
}

// Which records must stay to lead the way: given, for each record, the record that leads on
// from where it ends (`next`), which records still name a place the note has left (`stranded`:
// their rewrites could neither be made nor pointed on) and which were pointed at the note's
// place now (`pointedOn`), every record on the way from a stranded one up to one pointed on, or
// to the end. A record may go only once every record leading into it is carried on.
std::vector<bool> keptToLead(const std::vector<std::optional<std::size_t>>& next, const std::vector<bool>& stranded,
                             const std::vector<bool>& pointedOn) {
    std::vector<bool> kept(next.size(), false);
    for (std::size_t i = 0; i < next.size(); ++i) {
        if (!stranded[i]) continue;
        for (std::optional<std::size_t> on = next[i]; on && !kept[*on]; on = next[*on]) {
            kept[*on] = true;
            if (pointedOn[*on]) break;
        }
    }
    return kept;
}

}  // namespace

std::set<std::string, std::less<>> VaultService::targetForms(std::string_view relativePath, std::string_view name) {
    std::string_view withoutExtension = relativePath;
    if (std::size_t dot = relativePath.rfind('.'); dot != std::string_view::npos && relativePath.find('/', dot) == std::string_view::npos) {
        withoutExtension = relativePath.substr(0, dot);
    }
    return {text::lowercase(name), text::lowercase(relativePath), text::lowercase(withoutExtension)};
}

NoteWrittenWithoutRecord::NoteWrittenWithoutRecord(std::string relativePath, const std::string& why)
    : Error(relativePath + " was written, but its record could not be made (" + why + "); read the note to see it"),
      relativePath_(std::move(relativePath)) {}

std::string NoteWrittenWithoutRecord::answer() const {
    return nlohmann::json{{"path", relativePath_}, {"written", true}, {"message", what()}}.dump();
}

NoteDTO VaultService::writeNote(std::string_view path, std::string_view content, WriteMode mode,
                                const std::optional<std::string>& agent) try {
    ensureIndexed();
    std::lock_guard lock(writeMutex_);
    return writtenRecord(writeNoteFile(path, content, mode, agent));
} catch (const IOError& error) {
    throw relativeError(error);
}

std::string VaultService::writeNoteAnswer(std::string_view path, std::string_view content, WriteMode mode,
                                          const std::optional<std::string>& agent) try {
    ensureIndexed();
    std::lock_guard lock(writeMutex_);
    return writtenAnswer(writeNoteFile(path, content, mode, agent));
} catch (const IOError& error) {
    throw relativeError(error);
}

NoteDTO VaultService::writtenRecord(Written written, ResolvedLinks* links) const {
    std::string relativePath = written.located.relativePath;
    try {
        if (makingWrittenRecordForTests) makingWrittenRecordForTests();
        // The answer's dates come from the file, where a stat needs no descriptor; its size is
        // that of the text written.
        StatDTO facts = stat(written.located.url);
        facts.size = static_cast<std::int64_t>(written.text.size());
        return noteRecord(std::move(written.located.relativePath), written.located.url, std::move(written.text), std::move(facts), nullptr,
                          nullptr, nullptr, 0, links, std::move(written.parts));
    } catch (const std::exception& error) {
        throw NoteWrittenWithoutRecord(std::move(relativePath), error.what());
    }
}

std::string VaultService::writtenAnswer(Written written) const {
    std::string relativePath = written.located.relativePath;
    try {
        ResolvedLinks links;
        NoteDTO record = writtenRecord(std::move(written), &links);
        try {
            return encodeRecord(std::move(record), links);
        } catch (const std::exception& error) {
            throw NoteWrittenWithoutRecord(std::move(relativePath), error.what());
        }
    } catch (const NoteWrittenWithoutRecord& unanswered) {
        return unanswered.answer();
    }
}

VaultService::Written VaultService::writeNoteFile(std::string_view path, std::string_view content, WriteMode mode,
                                                  const std::optional<std::string>& agent) {
    const Located located = locate(path);
    ensureUnlocked(located.relativePath);
    if (!hasMarkdownExtension(located.url)) throw VaultServiceError(VaultServiceError::Kind::notMarkdown);

    const bool existed = existsOnDisk(located.url);
    if (existed && mode == WriteMode::create) throw VaultServiceError(VaultServiceError::Kind::alreadyExists);
    if (existed && !isRegularFile(located.url)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    if (!existed) requireLinkableName(located.url);
    std::string old;
    if (existed) {
        // The old bytes go into the new text (append, prepend) or into the journal (overwrite):
        // bytes that are not text could be kept by neither, so the note is left as it is.
        old = files::readFile(located.url);
        if (!text::isValidUTF8(old)) throw notText(located.relativePath);
    }
    std::string updated;
    switch (mode) {
        case WriteMode::create:
            updated = std::string(content);
            break;
        case WriteMode::overwrite:
            updated = std::string(content);
            break;
        case WriteMode::append:
            updated = old + std::string(content);
            break;
        case WriteMode::prepend:
            updated = std::string(content) + old;
            break;
    }
    MadeFolders made = createFolders(located.url.parent_path());
    // Readers of the text written wait for the parse of it that the index update makes.
    const NoteRecordCache::WrittenParse parsing = noteParts_.expectWritten(located.relativePath, updated);
    const std::int64_t writtenAt = FileStamp::clock();
    struct stat facts{};
    files::writeAtomically(located.url, updated, root_, &facts);
    // Written: from here on the write is made, and nothing below fails it.
    made.kept = true;
    if (afterWriteRenameForTests) afterWriteRenameForTests();

    journal(located.relativePath, existed ? std::optional<std::string>(std::move(old)) : std::nullopt, updated, agent);
    std::shared_ptr<const NoteFileParts> parts = updateIndexesAfterWrite(located, updated, facts, writtenAt);
    return Written{located, std::move(updated), std::move(parts)};
}

DeleteResultDTO VaultService::deleteNote(std::string_view path, bool confirm, bool hard, const std::optional<std::string>& agent) try {
    ensureIndexed();
    if (!confirm) throw VaultServiceError(VaultServiceError::Kind::confirmationRequired);
    std::lock_guard lock(writeMutex_);
    const Located located = locateEntry(path);
    // Only files go: never a folder with everything in it, never the vault itself.
    if (located.relativePath.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    if (!existsOnDisk(located.url)) throw VaultServiceError(VaultServiceError::Kind::notFound);
    if (!isRegularFile(located.url)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    ensureUnlocked(located.relativePath);

    // The journal keeps the text for a revert: a note that cannot be read just now is not
    // deleted without it.
    std::optional<std::string> old = files::readTextFileIfReadable(located.url);
    std::optional<std::string> trashedTo;
    if (hard) {
        if (::unlink(located.url.c_str()) != 0) throwIOError("cannot delete", located.url, errno);
    } else {
        // An earlier trashed copy is kept: the note goes under the first free numbered name.
        const std::string first = ".trash/" + located.relativePath;
        const std::string extension = fs::path(first).extension().string();
        trashedTo = claimNumberedName(first.substr(0, first.size() - extension.size()), extension,
                                      [&](const std::string& candidate) {
                                          const fs::path trash = locateEntry(candidate).url;
                                          MadeFolders made = createFolders(trash.parent_path());
                                          if (!renameWithoutReplacing(located.url, trash)) return false;
                                          made.kept = true;
                                          return true;
                                      });
    }

    journal(located.relativePath, std::move(old), std::nullopt, agent);
    updateIndexesFor(located.url, located.relativePath);
    return DeleteResultDTO{located.relativePath, std::move(trashedTo)};
} catch (const IOError& error) {
    throw relativeError(error);
}

NoteDTO VaultService::patchSection(std::string_view path, std::string_view targetType, std::string_view target, std::string_view op,
                                   std::string_view content, const std::optional<std::string>& agent) try {
    ensureIndexed();
    std::lock_guard lock(writeMutex_);
    return writtenRecord(patchNoteFile(path, targetType, target, op, content, agent));
} catch (const IOError& error) {
    throw relativeError(error);
}

std::string VaultService::patchSectionAnswer(std::string_view path, std::string_view targetType, std::string_view target,
                                             std::string_view op, std::string_view content, const std::optional<std::string>& agent) try {
    ensureIndexed();
    std::lock_guard lock(writeMutex_);
    return writtenAnswer(patchNoteFile(path, targetType, target, op, content, agent));
} catch (const IOError& error) {
    throw relativeError(error);
}

VaultService::Written VaultService::patchNoteFile(std::string_view path, std::string_view targetType, std::string_view target,
                                                  std::string_view op, std::string_view content, const std::optional<std::string>& agent) {
    using SectionPatcher::PatchError;
    const Located located = locate(path);
    if (located.relativePath.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    requireNoteFile(located.url);
    ensureUnlocked(located.relativePath);
    const std::optional<SectionPatcher::Op> operation = SectionPatcher::opFromRawValue(text::lowercase(op));
    if (!operation) throw VaultServiceError(VaultServiceError::Kind::unsupported);

    std::string old = files::readFile(located.url);
    if (!text::isValidUTF8(old)) throw notText(located.relativePath);
    Frontmatter::Split parts = Frontmatter::split(old);
    const std::string kind = text::lowercase(targetType);
    auto withBlock = [&](const std::string& yaml, const std::string& body) { return "---\n" + yaml + "\n---\n" + body; };
    std::string updated;
    try {
        if (kind == "heading" || kind == "block") {
            std::string body = kind == "heading" ? SectionPatcher::patchHeading(parts.body, target, *operation, content)
                                                 : SectionPatcher::patchBlock(parts.body, target, *operation, content);
            updated = parts.yaml ? withBlock(*parts.yaml, body) : std::move(body);
        } else if (kind == "frontmatter") {
            updated = withBlock(patchedFrontmatter(parts.yaml, target, *operation, content), parts.body);
        } else {
            throw VaultServiceError(VaultServiceError::Kind::unsupported);
        }
    } catch (const PatchError& error) {
        throw VaultServiceError(error.kind() == PatchError::Kind::targetNotFound ? VaultServiceError::Kind::targetNotFound
                                                                                 : VaultServiceError::Kind::unsupported);
    }
    // A byte order mark at the start of the file stays there.
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (old.starts_with(kByteOrderMark) && !updated.starts_with(kByteOrderMark)) updated.insert(0, kByteOrderMark);
    // Readers of the text written wait for the parse of it that the index update makes.
    const NoteRecordCache::WrittenParse parsing = noteParts_.expectWritten(located.relativePath, updated);
    const std::int64_t writtenAt = FileStamp::clock();
    struct stat facts{};
    files::writeAtomically(located.url, updated, root_, &facts);
    // Written: from here on the patch is made, and nothing below fails it.
    if (afterWriteRenameForTests) afterWriteRenameForTests();

    journal(located.relativePath, std::move(old), updated, agent);
    std::shared_ptr<const NoteFileParts> recordParts = updateIndexesAfterWrite(located, updated, facts, writtenAt);
    return Written{located, std::move(updated), std::move(recordParts)};
}

MoveResultDTO VaultService::moveNote(std::string_view from, std::string_view to, bool updateLinks, const std::optional<std::string>&) try {
    ensureIndexed();
    std::lock_guard lock(writeMutex_);
    const Located source = locateEntry(from);
    const Located destination = locateEntry(to);
    // Only files move: never a folder, never the vault itself, nor onto it.
    if (source.relativePath.empty() || destination.relativePath.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    if (!existsOnDisk(source.url)) throw VaultServiceError(VaultServiceError::Kind::notFound);
    if (!isRegularFile(source.url)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    if (!hasMarkdownExtension(destination.url)) throw VaultServiceError(VaultServiceError::Kind::notMarkdown);
    if (entryExists(destination.url)) throw VaultServiceError(VaultServiceError::Kind::alreadyExists);
    ensureUnlocked(source.relativePath);

    // Everything that can fail is settled before the first link changes: the new name must be
    // one a link can hold (whether links are rewritten now or written later), and the
    // destination folder must exist.
    requireLinkableName(destination.url);
    const std::string newTarget = destination.url.stem().string();
    std::vector<Note> linking;
    std::set<std::string, std::less<>> forms;
    if (updateLinks) {
        // A keeper may put a newer set in place meanwhile: the readers' lock holds this one.
        const SharedHold hold(mutex_);
        if (const Note* moved = indexedVault().note(source.relativePath)) {
            forms = targetForms(moved->relativePath, moved->name());
            for (const Backlink& link : indexedLinks().backlinks(*moved)) {
                if (std::find(linking.begin(), linking.end(), link.source) == linking.end()) linking.push_back(link.source);
            }
        }
    }
    MadeFolders made = createFolders(destination.url.parent_path());
    // Rewrites earlier moves of this note could not make (their records left, held by no move
    // now) are owed to the note wherever it goes: they are made to its new name below.
    std::vector<PendingMove::Left> left = PendingMove::leftBehind(root_, PendingMove::Scan::move);
    const std::vector<OwedRecord> owed = owedTo(left, source.relativePath, root_);
    // The rewrites to come are kept before the file moves, so that a move interrupted after the
    // rename is finished by the next opening of the vault. With rewrites owed, the record is kept
    // even without links of its own: it tells the next opening where the note went.
    const PendingMove::Plan plan{source.relativePath, destination.relativePath, {forms.begin(), forms.end()}, newTarget, [&] {
                                     std::vector<std::string> notes;
                                     for (const Note& note : linking) notes.push_back(note.relativePath);
                                     return notes;
                                 }()};
    std::optional<PendingMove> pending = linking.empty() && owed.empty() ? std::nullopt : PendingMove::record(root_, plan);
    // The file moves first: when that fails, no other note has been changed to link to a name
    // that does not exist.
    bool renamed = false;
    try {
        renamed = renameWithoutReplacing(source.url, destination.url);
    } catch (...) {
        if (pending) pending->done();
        throw;
    }
    if (!renamed) {
        if (pending) pending->done();
        throw VaultServiceError(VaultServiceError::Kind::alreadyExists);
    }
    made.kept = true;
    if (afterMoveRenameForTests) afterMoveRenameForTests();
    // The window's pinned and recent lists follow the note.
    if (coordinator_) coordinator_->recordMove({0, source.relativePath, destination.relativePath, root_.native()});

    MoveResultDTO result{source.relativePath, destination.relativePath, 0};
    std::vector<std::string> paths;
    touched(paths, source.url, source.relativePath);
    touched(paths, destination.url, destination.relativePath);
    // A rewrite that could not be made for want of descriptors or memory is made at the vault's
    // next opening: the record stays for it.
    bool over = rewriteLinks(plan, result, &paths);
    // Each owed rewrite is carried on to the note's new place: made now, or its record pointed
    // there. A record that can be neither still names the place it was made for: the records
    // from there on (kept as relays, their own rewrites made or not) and this move's own then
    // stay, to lead the next opening on to where the note is.
    std::vector<bool> rewritten(owed.size(), false), stranded(owed.size(), false), pointedOn(owed.size(), false);
    std::vector<std::optional<std::size_t>> next(owed.size());
    for (std::size_t i = 0; i < owed.size(); ++i) {
        PendingMove::Left& earlier = left[owed[i].record];
        next[i] = owed[i].next;
        PendingMove::Plan followed = earlier.plan;
        followed.to = destination.relativePath;
        followed.newTarget = newTarget;
        if (rewriteLinks(followed, result, &paths)) {
            rewritten[i] = true;
        } else {
            if (beforeMoveRecordRepointForTests) beforeMoveRecordRepointForTests();
            pointedOn[i] = earlier.record.repoint(followed);
            stranded[i] = !pointedOn[i];
            over = over && pointedOn[i];
        }
    }
    const std::vector<bool> relays = keptToLead(next, stranded, pointedOn);
    for (std::size_t i = 0; i < owed.size(); ++i) {
        if (rewritten[i] && !relays[i]) left[owed[i].record].record.done();
    }
    if (over && pending) pending->done();

    result.changedPaths = paths;
    updateIndexes(std::move(paths));
    return result;
} catch (const IOError& error) {
    throw relativeError(error);
}

bool VaultService::rewriteLinks(const PendingMove::Plan& plan, MoveResultDTO& result, std::vector<std::string>* paths) {
    const std::set<std::string, std::less<>> forms(plan.forms.begin(), plan.forms.end());
    bool over = true;
    for (const std::string& linking : plan.notes) {
        // A note that links to itself has moved with the file.
        const std::string& relativePath = linking == plan.from ? plan.to : linking;
        std::optional<fs::path> url;
        LinkRewriter::RenameResult rewritten;
        try {
            // The paths come from a record in the vault: a note of the vault, or nothing.
            url = files::confine(root_, relativePath);
            std::optional<std::string> text;
            if (url && hasMarkdownExtension(*url)) text = files::readTextFileIfReadable(*url);
            if (!text) {
                result.linksNotUpdated.push_back(relativePath);
                continue;
            }
            rewritten = LinkRewriter::rename(*text, forms, plan.newTarget);
            if (rewritten.replacements == 0) continue;
            files::writeAtomically(*url, rewritten.content, root_);
        } catch (const IOError& error) {
            // The note keeps its links; the move stands, and only what was written is counted.
            // One that could not be had for want of descriptors or memory is rewritten later.
            if (error.isTemporary()) over = false;
            result.linksNotUpdated.push_back(relativePath);
            continue;
        }
        result.updatedLinks += rewritten.replacements;
        if (paths) touched(*paths, *url, relativePath);
        if (coordinator_) coordinator_->recordLinkRewrite({0, relativePath, forms, plan.newTarget, root_.native()});
    }
    return over;
}

void VaultService::finishInterruptedMoves() {
    // Whether an entry stands at the vault path: yes (where), no, or nothing when the file system
    // cannot tell now (the record then waits for the next opening).
    auto place = [&](const std::string& relativePath) -> std::optional<std::optional<fs::path>> {
        try {
            return standingAt(root_, relativePath);
        } catch (const IOError&) {
            return std::nullopt;
        }
    };
    bool passedOver = false;
    std::vector<PendingMove::Left> left = PendingMove::leftBehind(root_, PendingMove::Scan::opening, &unreadableMoveRecords_, &passedOver);
    std::vector<std::optional<std::optional<fs::path>>> from(left.size()), to(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        from[i] = place(left[i].plan.from);
        to[i] = place(left[i].plan.to);
    }
    // A note moved on from where a record ends, by a move whose own record is left too (one
    // that could not carry this record along): the record that starts there leads on.
    std::vector<std::optional<std::size_t>> next(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (!to[i] || *to[i]) continue;
        for (std::size_t j = 0; j < left.size() && !next[i]; ++j) {
            if (j != i && left[j].plan.from == left[i].plan.to) next[i] = j;
        }
    }
    // What became of each record: finished (its rewrites made, or nothing to make), pointed at
    // the note's place now, or stranded (still naming a place the note has left, or not looked
    // at now); a finished record goes unless a stranded one leads through it.
    std::vector<bool> finished(left.size(), false), stranded(left.size(), false), pointedOn(left.size(), false);
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (!from[i] || !to[i]) {
            stranded[i] = true;
            continue;
        }
        // The move's rename never happened (or was undone since): there is nothing to finish.
        if (*from[i]) {
            finished[i] = true;
            continue;
        }
        PendingMove::Plan plan = left[i].plan;
        std::optional<std::optional<fs::path>> end = to[i];
        std::set<std::size_t> seen{i};
        for (std::size_t at = i; end && !*end && next[at] && seen.insert(*next[at]).second;) {
            at = *next[at];
            plan.to = left[at].plan.to;
            plan.newTarget = fs::path(plan.to).stem().string();
            end = to[at];
        }
        // Where the way ends at no note while a record was passed over (held by a move under
        // way, or not to be looked at just now), that record may lead on: this one waits.
        if (!end || (!*end && passedOver)) {
            stranded[i] = true;
            continue;
        }
        MoveResultDTO result{plan.from, plan.to, 0};
        if (!*end || !isRegularFile(**end)) {
            // The note is at neither place (moved or removed by another program): its links
            // cannot be led to it, and the notes holding them are named.
            result.linksNotUpdated = plan.notes;
            finished[i] = true;
        } else {
            if (coordinator_) coordinator_->recordMove({0, plan.from, plan.to, root_.native()});
            // Out of descriptors or memory for a note, the record waits for the next opening
            // again, pointed at where the note is when it can be.
            if (rewriteLinks(plan, result, nullptr)) {
                finished[i] = true;
            } else {
                pointedOn[i] = left[i].record.repoint(plan);
                stranded[i] = !pointedOn[i];
            }
        }
        // A record with no rewrites of its own only led the way: nothing to tell.
        if (!plan.notes.empty()) finishedMoves_.push_back(std::move(result));
    }
    const std::vector<bool> relays = keptToLead(next, stranded, pointedOn);
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (finished[i] && !relays[i]) left[i].record.done();
    }
}

std::vector<std::string> VaultService::interruptedMoveMessages() const {
    std::vector<std::string> messages;
    for (const MoveResultDTO& move : finishedMoves_) messages.push_back(finishedMoveMessage(move));
    // Last, where a window that shows one message shows it: these need the user.
    for (const PendingMove::Unreadable& record : unreadableMoveRecords_) {
        messages.push_back("The record of an interrupted move, " + record.record + ", could not be read, so the links it was to update " +
                           "were left as they are; it is " + (record.keptAs.empty() ? "left where it is" : "kept as " + record.keptAs));
    }
    return messages;
}

std::string VaultService::finishedMoveMessage(const MoveResultDTO& move) {
    std::string message = "Finished the interrupted move of " + move.from + " to " + move.to + ": " + std::to_string(move.updatedLinks) +
                          (move.updatedLinks == 1 ? " link" : " links") + " updated";
    if (!move.linksNotUpdated.empty()) {
        message += "; links not updated in ";
        for (std::size_t i = 0; i < move.linksNotUpdated.size(); ++i) message += (i ? ", " : "") + move.linksNotUpdated[i];
    }
    return message;
}

}  // namespace welmora
