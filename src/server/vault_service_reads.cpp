#include "server/vault_service.hpp"
#include "server/vault_service_detail.hpp"
#include "server/wire_record_writer.hpp"

#include "kit/lint/linter.hpp"
#include "kit/markdown/link_extraction.hpp"
#include "kit/support/files.hpp"
#include "kit/support/freed_memory.hpp"
#include "kit/support/text.hpp"
#include "kit/vault/file_stamp.hpp"
#include "kit/vault/lint_schema.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace fs = std::filesystem;

namespace welmora {

using namespace vault_service_detail;

namespace {

Date fromTimespec(const struct statx_timestamp& t) {
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// Skips `offset` items (none when negative) and takes `limit` of the rest (all when below 1).
template <typename Source>
std::pair<std::size_t, std::size_t> pageBounds(const Source& items, std::int64_t offset, std::int64_t limit) {
    const std::size_t count = items.size();
    std::size_t begin = offset > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(offset), count)) : 0;
    std::size_t end = count;
    if (limit >= 1 && static_cast<std::uint64_t>(limit) < count - begin) end = begin + static_cast<std::size_t>(limit);
    return {begin, end};
}

// The answer's dates and size from one statx call.
StatDTO statDTOOf(const struct statx& st) {
    StatDTO result;
    if (st.stx_mask & STATX_SIZE) result.size = static_cast<std::int64_t>(st.stx_size);
    if (st.stx_mask & STATX_MTIME) result.modified = fromTimespec(st.stx_mtime);
    if (st.stx_mask & STATX_BTIME) result.created = fromTimespec(st.stx_btime);
    return result;
}

// The type, device, inode, size, modification and change times of a statx call as a stat (what
// identifies a version of the file for the record's parts).
struct stat statOf(const struct statx& st) {
    struct stat facts{};
    facts.st_mode = st.stx_mode;
    facts.st_dev = makedev(st.stx_dev_major, st.stx_dev_minor);
    facts.st_ino = st.stx_ino;
    facts.st_size = static_cast<off_t>(st.stx_size);
    facts.st_mtim.tv_sec = st.stx_mtime.tv_sec;
    facts.st_mtim.tv_nsec = st.stx_mtime.tv_nsec;
    facts.st_ctim.tv_sec = st.stx_ctime.tv_sec;
    facts.st_ctim.tv_nsec = st.stx_ctime.tv_nsec;
    return facts;
}

// `facts`, when given, receives the device, inode, size, modification and change times from the
// same call (what identifies a version of the file), or is cleared when the call fails.
StatDTO statDTO(int folder, const char* path, int flags, struct stat* facts = nullptr) {
    struct statx st{};
    const unsigned wanted = STATX_SIZE | STATX_MTIME | STATX_BTIME | (facts ? STATX_INO | STATX_CTIME : 0u);
    if (::statx(folder, path, flags, wanted, &st) != 0) {
        if (facts) *facts = {};
        return {};
    }
    if (facts) {
        *facts = statOf(st);
        facts->st_mode = 0;
    }
    return statDTOOf(st);
}

// What an open note's answer is kept by, in one call: false when the call fails.
bool answerFacts(int fd, struct statx& st) {
    constexpr unsigned wanted = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
    st = {};
    return ::statx(fd, "", AT_EMPTY_PATH, wanted, &st) == 0;
}

}  // namespace

Note VaultService::existingNote(std::string_view path) const {
    Located located = locate(path);
    requireNoteFile(located.url);
    if (const Note* note = indexedVault().note(located.relativePath)) return *note;
    return Note{located.url, located.relativePath};
}

StatDTO VaultService::stat(const fs::path& url) { return statDTO(AT_FDCWD, url.c_str(), 0); }
StatDTO VaultService::stat(int fd) { return statDTO(fd, "", AT_EMPTY_PATH); }

NoteSummaryDTO VaultService::summary(const Note& note) const {
    NoteSummaryDTO dto;
    dto.path = note.relativePath;
    dto.name = note.name();
    // An unchanged file is not read again: its title and tags are kept from the last time.
    struct stat before{};
    std::shared_ptr<const NoteFileParts> parts;
    const std::int64_t lookedAt = FileStamp::clock();
    if (::stat(note.url.c_str(), &before) == 0) parts = noteParts_.find(note.relativePath, NoteFileKey::of(before));
    if (!parts) {
        if (std::optional<std::string> content = files::readTextFileIfReadable(note.url)) {
            auto read = std::make_shared<const NoteFileParts>(NoteFileParts::of(*content, false));
            struct stat after{};
            if (before.st_ino != 0 && ::stat(note.url.c_str(), &after) == 0) noteParts_.keep(note.relativePath, before, after, read, lookedAt);
            parts = std::move(read);
        }
    }
    if (parts) {
        dto.title = parts->title;
        dto.tags = parts->tags;
    }
    StatDTO facts = stat(note.url);
    dto.modified = facts.modified;
    dto.size = facts.size;
    return dto;
}

std::vector<LinkDTO> VaultService::outgoingLinkDTOs(std::string_view content, const Note& note) const {
    return linkDTOs(LinkParsing::wikilinks(content), note);
}

std::vector<LinkDTO> VaultService::linkDTOs(const std::vector<Wikilink>& wikilinks, const Note& note) const {
    std::vector<LinkDTO> links;
    links.reserve(wikilinks.size());
    for (const Wikilink& link : wikilinks) {
        LinkDTO dto;
        dto.target = link.target;
        dto.displayText = link.displayText();
        dto.heading = link.heading;
        if (const Note* resolved = indexedLinks().resolvedNote(link.target, &note)) dto.resolvedPath = resolved->relativePath;
        links.push_back(std::move(dto));
    }
    return links;
}

std::vector<LinkDTO> VaultService::linkDTOs(const NoteLinkList& links, const Note& note) const {
    std::vector<LinkDTO> dtos;
    dtos.reserve(links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        const NoteLinkList::Link link = links[i];
        LinkDTO dto;
        dto.target = link.target;
        dto.displayText = link.displayText;
        if (link.heading) dto.heading = std::string(*link.heading);
        if (const Note* resolved = indexedLinks().resolvedNote(link.target, &note)) dto.resolvedPath = resolved->relativePath;
        dtos.push_back(std::move(dto));
    }
    return dtos;
}

void VaultService::resolveLinks(const NoteFileParts& parts, const Note& note, ResolvedLinks& links) const {
    const NoteLinkList& list = *parts.links;
    links.resolved.resize(list.size());
    std::unordered_map<const Note*, std::uint32_t> places;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Note* resolved = indexedLinks().resolvedNote(list[i].target, &note);
        if (resolved == nullptr) {
            links.resolved[i] = ResolvedLinks::none;
            continue;
        }
        const auto [place, added] = places.try_emplace(resolved, static_cast<std::uint32_t>(links.paths.size()));
        if (added) links.paths.push_back(resolved->relativePath);
        links.resolved[i] = place->second;
    }
}

VaultInfoDTO VaultService::vaultInfo() const {
    ensureIndexed();
    const SharedHold lock(mutex_);
    return VaultInfoDTO{root_.native(), static_cast<std::int64_t>(indexedVault().notes().size()), indexedAt_};
}

PageDTO<NoteSummaryDTO> VaultService::listNotes(std::optional<std::string_view> folder, bool recursive, std::int64_t offset,
                                                std::int64_t limit) const {
    ensureIndexed();
    std::string_view wanted = folder.value_or("");
    while (!wanted.empty() && (wanted.front() == '/' || wanted.front() == ' ')) wanted.remove_prefix(1);
    while (!wanted.empty() && (wanted.back() == '/' || wanted.back() == ' ')) wanted.remove_suffix(1);

    const SharedHold lock(mutex_);
    std::vector<const Note*> kept;
    for (const Note& note : indexedVault().notes()) {
        const std::string& path = note.relativePath;
        if (!wanted.empty() && path != wanted && !(path.starts_with(wanted) && path.size() > wanted.size() && path[wanted.size()] == '/')) {
            continue;
        }
        if (!recursive && note.folder() != wanted) continue;
        kept.push_back(&note);
    }
    PageDTO<NoteSummaryDTO> page;
    page.total = static_cast<std::int64_t>(kept.size());
    auto [begin, end] = pageBounds(kept, offset, limit);
    for (std::size_t i = begin; i < end; ++i) page.items.push_back(summary(*kept[i]));
    page.offset = offset;
    page.limit = limit >= 1 ? limit : page.total;
    return page;
}

NoteDTO VaultService::readNote(std::string_view path) const try {
    ensureIndexed();
    // The file is read without the lock; only the lookups in the note list and the link index
    // take it (noteRecord).
    return readRecord(path);
} catch (const IOError& error) {
    throw relativeError(error);
}

// A note's file opened below the vault folder: its facts before anything was read from it, and,
// once it is read, after.
struct VaultService::OpenNote {
    FileDescriptor file;
    std::int64_t lookedAt = 0;  // FileStamp::clock() as read before `before` was taken
    struct statx before{};
    bool afterKnown = false;
    struct statx after{};
};

std::shared_ptr<const std::string> VaultService::readNoteAnswer(std::string_view path) const {
    return noteAnswer(path, NoteAnswerFlights::Kind::record);
}

std::shared_ptr<const std::string> VaultService::readNoteAnswerQuoted(std::string_view path) const {
    return noteAnswer(path, NoteAnswerFlights::Kind::quoted);
}

namespace {

// Written straight from the answer into a string of its exact size: a copy of a big note's
// answer in a JSON value on the way would cost as much as the answer.
std::string quoteAnswer(const std::string& answer) { return encodeString(answer); }

}  // namespace

std::shared_ptr<const std::string> VaultService::noteAnswer(std::string_view path, NoteAnswerFlights::Kind kind) const try {
    using Kind = NoteAnswerFlights::Kind;
    ensureIndexed();
    std::optional<std::string> relative = standardizedPath(path);
    if (!relative || relative->empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    std::optional<OpenNote> open = openStandard(*relative);
    // Every answer is made as a string that is not const, so that one nobody keeps may be moved
    // out (readNoteAnswerText).
    if (!open) {
        auto answer = std::make_shared<std::string>(encodeRecord(readRecordStandard(std::move(*relative))));
        if (kind == Kind::quoted) return std::make_shared<const std::string>(quoteAnswer(*answer));
        return answer;
    }
    // When the answer kept for this path was made from the file as it is and from the indexes as
    // they are, it is the answer, and the file is not read.
    const NoteAnswerKey now = NoteAnswerKey::of(open->before, generation_.load());
    if (kind == Kind::record) {
        if (auto found = answers_.find(*relative, now)) return found;
    } else if (auto found = answers_.quoted(*relative, now, quoteAnswer)) {
        return found;
    }
    // Readers that ask at once for the answer of the file as it is share the one a first reader
    // makes, kept or not (a big note's answer is not kept, and one each would fill the memory).
    // A file that had settled when it was looked at shows a later write in its key, so any answer
    // made at that key will do. One written moments before (a note being written) may change
    // again without its key showing it: its readers share only an answer made after they asked,
    // or one made before that the file, read after they asked, still holds the very text of
    // (NoteAnswerFlights), so a later write is never answered with an earlier text.
    const bool settled = FileStamp::settledAt(now.modifiedNanoseconds, now.changedNanoseconds, open->lookedAt);
    return answerFlights_
        .share(kind, *relative, now, settled,
               [&](const NoteAnswerFlights::Made* earlier) { return makeNoteAnswer(*relative, *open, now, kind, settled, earlier); })
        .answer;
} catch (const IOError& error) {
    throw relativeError(error);
}

NoteAnswerFlights::Made VaultService::makeNoteAnswer(const std::string& relative, OpenNote& open, const NoteAnswerKey& now,
                                                     NoteAnswerFlights::Kind kind, bool settled, const NoteAnswerFlights::Made* earlier) const {
    using Kind = NoteAnswerFlights::Kind;
    using Made = NoteAnswerFlights::Made;
    if (kind == Kind::quoted) {
        // The record's answer, shared with the readers of the record at the same time, written as
        // one string: kept beside the answer when the answer is kept, else made for the readers
        // of this string alone.
        const auto record = [&](const Made* earlierRecord) { return makeNoteAnswer(relative, open, now, Kind::record, settled, earlierRecord); };
        const Made answer = answerFlights_.share(Kind::record, relative, now, settled, record);
        if (auto found = answers_.quoted(relative, now, quoteAnswer)) return Made{std::move(found), std::nullopt};
        // Quoted from the same record as the last one: the same string.
        if (earlier && answer.source && earlier->source == answer.source) return *earlier;
        return Made{std::make_shared<const std::string>(quoteAnswer(*answer.answer)), answer.source};
    }
    if (whileAnswerMadeForTests) whileAnswerMadeForTests();
    std::string content = readOpenText(relative, open);
    // Of a file not yet settled, what the answer is made from, so that readers asking while it
    // is sent may be given it again while the file still holds that text (NoteAnswerFlights).
    // Read after the text: the answer of any later making would be made in this generation or
    // a later one.
    std::optional<NoteAnswerSource> source;
    if (!settled && open.afterKnown) {
        source = NoteAnswerSource::of(NoteAnswerKey::of(open.after, generation_.load()), content);
        if (earlier && earlier->answer && earlier->source == source) return *earlier;
    }
    std::uint64_t generation = 0;
    // The links are written into the answer from the parts kept for the note, never made into a
    // record of their own each.
    ResolvedLinks links;
    NoteDTO record = recordOfOpen(relative, open, std::move(content), &generation, &links);
    std::shared_ptr<const std::string> answer = std::make_shared<std::string>(encodeRecord(std::move(record), links));
    if (open.afterKnown) {
        answers_.keep(relative, NoteAnswerKey::of(open.before, generation), NoteAnswerKey::of(open.after, generation), answer, open.lookedAt);
    }
    // The generation its links were looked up in: later than the one read above when the
    // indexes moved on meanwhile.
    if (source) source->file.generation = generation;
    return Made{std::move(answer), source};
}

std::string VaultService::readNoteAnswerText(std::string_view path) const {
    std::shared_ptr<const std::string> answer = readNoteAnswer(path);
    // Held here alone, the answer is in no cache and nobody else can reach it; every answer is
    // made as a string that is not const.
    if (answerFlights_.heldAlone(answer)) return std::move(const_cast<std::string&>(*answer));
    return *answer;
}

NoteDTO VaultService::readRecord(std::string_view path) const {
    std::optional<std::string> relative = standardizedPath(path);
    if (!relative) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    return readRecordStandard(std::move(*relative));
}

NoteDTO VaultService::readRecordStandard(std::string relative, ResolvedLinks* links) const {
    // The vault folder itself is no note.
    if (relative.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    if (std::optional<OpenNote> open = openStandard(relative)) return readOpen(std::move(relative), *open, nullptr, links);
    Located located = locateStandard(std::move(relative));
    requireNoteFile(located.url);
    std::string content = files::readTextFile(located.url);
    StatDTO facts = stat(located.url);
    return noteRecord(std::move(located.relativePath), located.url, std::move(content), std::move(facts), nullptr, nullptr, nullptr, 0, links);
}

std::optional<VaultService::OpenNote> VaultService::openStandard(const std::string& relative) const {
    // The common case in one step: the kernel opens the file below the vault folder and refuses
    // any way out. Whatever it refuses otherwise (an absolute link that stays inside, a
    // permission) goes the long way through confine for the exact answer.
    if (!rootFolder_) return std::nullopt;
    OpenNote open;
    open.file = FileDescriptor(files::openBeneath(rootFolder_.get(), relative));
    if (!open.file) {
        if (errno == ENOENT || errno == ENOTDIR) throw VaultServiceError(VaultServiceError::Kind::notFound);
        throwIfTemporary(errno, relative);
        return std::nullopt;
    }
    // The file's facts in one statx call: what identifies this version of it for the record's
    // parts and the kept answers, and its type.
    open.lookedAt = FileStamp::clock();
    if (!answerFacts(open.file.get(), open.before)) {
        // Out of memory for the call is no answer about the path.
        throwIfTemporary(errno, relative);
        throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    }
    if (!S_ISREG(open.before.stx_mode)) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    if (noteFactsForTests) noteFactsForTests(open.before);
    return open;
}

NoteDTO VaultService::readOpen(std::string relative, OpenNote& open, std::uint64_t* generation, ResolvedLinks* links) const {
    std::string content = readOpenText(relative, open);
    return recordOfOpen(std::move(relative), open, std::move(content), generation, links);
}

std::string VaultService::readOpenText(const std::string& relative, OpenNote& open) const {
    std::string content = files::readOpenFile(open.file.get(), root_ / relative, statOf(open.before));
    // The answer's dates and size, and the file's facts after the read, in one call.
    open.afterKnown = answerFacts(open.file.get(), open.after);
    if (open.afterKnown && noteFactsForTests) noteFactsForTests(open.after);
    return content;
}

NoteDTO VaultService::recordOfOpen(std::string relative, OpenNote& open, std::string content, std::uint64_t* generation,
                                   ResolvedLinks* links) const {
    const fs::path url = root_ / relative;
    const struct stat before = statOf(open.before);
    struct stat after{};
    if (open.afterKnown) after = statOf(open.after);
    after.st_mode = 0;
    if (!text::isValidUTF8(content)) throw IOError("cannot read " + url.string() + ": not UTF-8 text");
    return noteRecord(std::move(relative), url, std::move(content), open.afterKnown ? statDTOOf(open.after) : StatDTO{}, &before, &after,
                      generation, open.lookedAt, links);
}

NoteDTO VaultService::noteRecord(std::string relativePath, const fs::path& url, std::string content, StatDTO facts, const struct stat* before,
                                 const struct stat* after, std::uint64_t* generation, std::int64_t lookedAtNs, ResolvedLinks* links,
                                 std::shared_ptr<const NoteFileParts> parts) const {
    NoteDTO dto;
    if (!parts && before) parts = noteParts_.find(relativePath, NoteFileKey::of(*before), content, lookedAtNs);
    if (!parts || !parts->links) {
        auto read = std::make_shared<const NoteFileParts>(NoteFileParts::of(content, true));
        if (before && after) noteParts_.keep(relativePath, *before, *after, read, lookedAtNs);
        parts = std::move(read);
        // Parsing a big note takes several times its size in small pieces, freed by now but
        // kept by the allocator for as long as the server runs, unless handed back.
#ifdef __GLIBC__
        if (content.size() >= kBigNote) freed_memory::handBack();
#endif
    }
    dto.title = parts->title;
    dto.tags = parts->tags;
    dto.frontmatter = parts->frontmatter;
    {
        const SharedHold lock(mutex_);
        if (generation) *generation = generation_.load();
        // The listed note is used where it stands, not copied.
        const Note* known = indexedVault().note(relativePath);
        std::optional<Note> unlisted;
        if (!known) unlisted = Note{url, relativePath};
        const Note& note = known ? *known : *unlisted;
        dto.name = note.name();
        // Where a link leads depends on the other notes, so it is looked up on every read.
        if (links != nullptr) {
            resolveLinks(*parts, note, *links);
            links->parts = parts;
        } else {
            dto.outgoingLinks = linkDTOs(*parts->links, note);
        }
    }
    dto.stat = std::move(facts);
    dto.content = std::move(content);
    dto.path = std::move(relativePath);
    return dto;
}

PageDTO<BacklinkDTO> VaultService::backlinks(std::string_view path) const {
    ensureIndexed();
    const SharedHold lock(mutex_);
    Note note = existingNote(path);
    std::vector<BacklinkDTO> items;
    for (const Backlink& link : indexedLinks().backlinks(note)) {
        items.push_back(BacklinkDTO{link.source.relativePath, link.source.name(), link.displayText});
    }
    return PageDTO<BacklinkDTO>::all(std::move(items));
}

PageDTO<LinkDTO> VaultService::outgoingLinks(std::string_view path) const try {
    ensureIndexed();
    const SharedHold lock(mutex_);
    Located located = locate(path);
    if (located.relativePath.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    requireNoteFile(located.url);
    std::string content = files::readTextFile(located.url);
    const Note* known = indexedVault().note(located.relativePath);
    Note note = known ? *known : Note{located.url, located.relativePath};
    return PageDTO<LinkDTO>::all(outgoingLinkDTOs(content, note));
} catch (const IOError& error) {
    throw relativeError(error);
}

PageDTO<SearchResultDTO> VaultService::search(std::string_view query, std::int64_t limit) const {
    ensureIndexed();
    // The full-text index takes a 32-bit count: larger limits ask for as many as it can give.
    int asked = limit <= 0 ? 50 : static_cast<int>(std::min<std::int64_t>(limit, std::numeric_limits<int>::max()));
    const SharedHold lock(mutex_);
    std::vector<SearchResultDTO> items;
    for (SearchResult& hit : indexedSearch().search(query, asked)) {
        items.push_back(SearchResultDTO{std::move(hit.relativePath), std::move(hit.title), std::move(hit.snippet)});
    }
    return PageDTO<SearchResultDTO>::all(std::move(items));
}

PageDTO<TagDTO> VaultService::listTags() const {
    ensureIndexed();
    const SharedHold lock(mutex_);
    std::vector<TagDTO> items;
    for (const TagCount& count : indexedTags().tagCounts()) items.push_back(TagDTO{count.tag, static_cast<std::int64_t>(count.count)});
    return PageDTO<TagDTO>::all(std::move(items));
}

PageDTO<NoteSummaryDTO> VaultService::notesByTag(std::string_view tag, std::int64_t offset, std::int64_t limit) const {
    ensureIndexed();
    const SharedHold lock(mutex_);
    std::vector<Note> notes = indexedTags().notes(tag);
    PageDTO<NoteSummaryDTO> page;
    page.total = static_cast<std::int64_t>(notes.size());
    auto [begin, end] = pageBounds(notes, offset, limit);
    for (std::size_t i = begin; i < end; ++i) page.items.push_back(summary(notes[i]));
    page.offset = offset;
    page.limit = limit >= 1 ? limit : page.total;
    return page;
}

PageDTO<Mention> VaultService::suggestLinks(std::string_view path) const {
    ensureIndexed();
    const SharedHold lock(mutex_);
    Located located = locate(path);
    if (located.relativePath.empty()) throw VaultServiceError(VaultServiceError::Kind::invalidPath);
    requireNoteFile(located.url);
    const Note* note = indexedVault().note(located.relativePath);
    if (!note) return PageDTO<Mention>::all({});
    return PageDTO<Mention>::all(MentionScanner::unlinkedMentions(*note, indexedVault(), indexedLinks()));
}

PageDTO<LintFinding> VaultService::lint() const {
    ensureIndexed();
    const SharedHold lock(mutex_);
    return PageDTO<LintFinding>::all(Linter::lint(indexedVault(), indexedLinks(), indexedTags(), LintSchema::fromVault(indexedVault())));
}

}  // namespace welmora
