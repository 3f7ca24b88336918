// The file of notes: its head (what wrote it, for which vault, with which database; the links'
// table of target keys; where each record starts) and its records, one per note. The format is
// described in index_cache_format.hpp.
#include "kit/vault/index_cache_format.hpp"

#include "kit/support/file_descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace welmora::cache_format {

// ---- the head ----

std::optional<Head> readHead(Reader& in) {
    // The head is read field by field in the order writeHead writes it, and a wrong magic text or
    // format version returns nothing before anything else is read.
    if (in.text() != kMagic || in.u32() != kFormatVersion) return std::nullopt;
    Head head;
    head.program = std::string(in.text());
    head.vaultPath = std::string(in.text());
    head.database = std::string(in.text());
    // An unknown database name refuses the whole head, and its sum is then not read.
    if (!isDatabaseName(head.database)) return std::nullopt;
    head.databaseSum.size = in.u64();
    head.databaseSum.sum = in.u64();
    return head;
}

// The fields go out in the order readHead takes them back. The links' target table follows, which
// readTargets reads.
bool writeHead(Writer& out, const Vault& vault, const LinkIndex& links, const std::string& database, const FileSum& databaseSum) {
    out.text(kMagic);
    out.u32(kFormatVersion);
    out.text(thisProgram());
    out.text(realPathOf(vault.root()));
    out.text(database);
    out.u64(databaseSum.size);
    out.u64(databaseSum.sum);
    // The links' table of target keys, so that a start folds no note's name again.
    std::optional<LinkIndex::KeptTargets> targets = links.keptTargets(vault.notes());
    // When the link index cannot give its table for the vault's notes, false is returned and the
    // fields already written stay in `out`.
    if (!targets) return false;
    out.text(targets->keys);
    out.array(targets->targets);
    out.array(targets->named);
    return true;
}

// The three parts come back in the order writeHead wrote them: keys, targets, then named. Nothing
// here checks that they agree with each other or with the note list.
LinkIndex::KeptTargets readTargets(Reader& in) {
    LinkIndex::KeptTargets targets;
    targets.keys = std::string(in.text());
    targets.targets = in.array<LinkIndex::KeptTarget>();
    targets.named = in.array<std::uint32_t>();
    return targets;
}

std::vector<std::uint64_t> readRecordStarts(Reader& in) {
    // in.count is given a byte size per element, as for the other counts in this file (4 + 8 for a
    // backlink's u32 and text, 8 for a u64 key). Each start is then a u64.
    std::vector<std::uint64_t> starts(in.count(8 + 8 + 40 + 1));
    for (std::uint64_t& start : starts) start = in.u64();
    return starts;
}

int openNotesFile(const fs::path& folder) {
    // O_NOFOLLOW makes a symbolic link in the file's place fail to open. O_NONBLOCK keeps a FIFO
    // there from holding up the open. On failure, open's -1 is returned as is.
    return ::open((folder / kNotesFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

std::optional<Head> notesHead(const fs::path& folder) {
    FileDescriptor fd(openNotesFile(folder));
    if (!fd) return std::nullopt;
    // The head's texts are short (the vault's path at most PATH_MAX), so it lies in the first
    // 64 KiB.
    std::string start(64 * 1024, '\0');
    std::size_t got = 0;
    // pread reads from offset `got`, so each pass continues where the last one stopped. EINTR is
    // retried; end of file or any other error ends the loop.
    while (got < start.size()) {
        const ssize_t n = ::pread(fd.get(), start.data() + got, start.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A file shorter than the buffer is parsed as read. For example, a 3 000-byte file fills 3 000
    // bytes, the next pread gives 0, and `start` is cut to 3 000.
    start.resize(got);
    try {
        // A head cut short by the 64 KiB window or by a short file makes the reader throw
        // Malformed, which ends here as nothing.
        Reader in(start);
        return readHead(in);
    } catch (const Malformed&) {
        return std::nullopt;
    }
}

// ---- the records ----

namespace {

// The stamp's known and settled bits are not written here. They go into the record's flags byte.
void writeStamp(Writer& out, const FileStamp& stamp) {
    out.u64(stamp.size);
    out.i64(stamp.modifiedNs);
    out.i64(stamp.changedNs);
    out.u64(stamp.inode);
    out.u64(stamp.device);
}

Wikilink readWikilink(Reader& in) {
    Wikilink link;
    link.target = std::string(in.text());
    link.heading = in.optionalText();
    link.blockRef = in.optionalText();
    link.alias = in.optionalText();
    const std::uint8_t embed = in.u8();
    // Only 0 and 1 are accepted, so a byte that is not a flag is refused rather than taken as
    // true.
    if (embed > 1) throw Malformed();
    link.isEmbed = embed == 1;
    link.raw = std::string(in.text());
    return link;
}

void writeWikilink(Writer& out, const Wikilink& link) {
    out.text(link.target);
    out.optionalText(link.heading);
    out.optionalText(link.blockRef);
    out.optionalText(link.alias);
    out.u8(link.isEmbed ? 1 : 0);
    out.text(link.raw);
}

// One note's record, as readCachedNote reads it back: its tags only with its links, when it
// was readable.
void writeCachedNote(Writer& out, const Note& note, const FileStamp& stamp, std::optional<std::int64_t> row,
                     const LinkIndex::Resolution& resolution, const std::optional<LinkIndex::Parsed>& parsed, const TagIndex& tags) {
    out.text(note.relativePath);
    writeStamp(out, stamp);
    // kHasRow decides whether an i64 row follows, and kReadable decides whether the links and tags
    // follow. Unreadable notes still get their backlinks and lookup keys.
    std::uint8_t flags = 0;
    if (stamp.known) flags |= kKnown;
    if (stamp.settled) flags |= kSettled;
    if (parsed) flags |= kReadable;
    if (row) flags |= kHasRow;
    out.u8(flags);
    if (row) out.i64(*row);
    out.u64(resolution.backlinks.size());
    // Each backlink is written as its source's position in the note list and its shown text, as
    // LinkIndex::resolutions gives them.
    for (const auto& [source, text] : resolution.backlinks) {
        out.u32(source);
        out.text(text);
    }
    out.u64(resolution.lookupKeys.size());
    for (std::uint64_t key : resolution.lookupKeys) out.u64(key);
    // An unreadable note's record ends here, where readCachedNote returns early.
    if (!parsed) return;
    // The stored links are written as raw text, the ends within it, and the links kept parsed.
    // StoredLinks::restore refuses a record that holds both ends and parsed links.
    out.text(parsed->wikilinks.raw());
    out.u64(parsed->wikilinks.ends().size());
    for (std::uint32_t end : parsed->wikilinks.ends()) out.u32(end);
    out.u64(parsed->wikilinks.parsed().size());
    for (const Wikilink& link : parsed->wikilinks.parsed()) writeWikilink(out, link);
    out.u64(parsed->markdownTargets.size());
    for (const std::string& target : parsed->markdownTargets) out.text(target);
    const std::vector<std::string> noteTags = tags.tags(note);
    out.u64(noteTags.size());
    for (const std::string& tag : noteTags) out.text(tag);
}

}  // namespace

CachedNote readCachedNote(Reader& in) {
    CachedNote note;
    note.path = in.text();
    note.stamp.size = in.u64();
    note.stamp.modifiedNs = in.i64();
    note.stamp.changedNs = in.i64();
    note.stamp.inode = in.u64();
    note.stamp.device = in.u64();
    const std::uint8_t flags = in.u8();
    // Any bit outside the four flags marks the record as malformed.
    if (flags > (kKnown | kSettled | kReadable | kHasRow)) throw Malformed();
    note.stamp.known = (flags & kKnown) != 0;
    note.stamp.settled = (flags & kSettled) != 0;
    note.readable = (flags & kReadable) != 0;
    // The row is present only when kHasRow is set, as writeCachedNote wrote it.
    if ((flags & kHasRow) != 0) note.row = in.i64();
    note.resolution.backlinks.resize(in.count(4 + 8));
    for (auto& [source, text] : note.resolution.backlinks) {
        source = in.u32();
        text = std::string(in.text());
    }
    note.resolution.lookupKeys.resize(in.count(8));
    for (std::uint64_t& key : note.resolution.lookupKeys) key = in.u64();
    if (!note.readable) return note;
    std::string raw(in.text());
    std::vector<std::uint32_t> ends(in.count(4));
    for (std::uint32_t& end : ends) end = in.u32();
    // The element size matches readWikilink's fields: a text, three optional texts, the embed
    // byte, and the raw text.
    std::vector<Wikilink> parsed(in.count(8 + 1 + 1 + 1 + 1 + 8));
    for (Wikilink& link : parsed) link = readWikilink(in);
    note.wikilinks = LinkIndex::StoredLinks::restore(std::move(raw), std::move(ends), std::move(parsed));
    // A record whose links fail restore's checks (both forms present, ends not rising, bad UTF-8,
    // a piece that does not scan back whole) is refused as a whole.
    if (!note.wikilinks) throw Malformed();
    note.markdownTargets.resize(in.count(8));
    for (std::string& target : note.markdownTargets) target = std::string(in.text());
    note.tags.resize(in.count(8));
    for (std::string& tag : note.tags) tag = std::string(in.text());
    return note;
}

// Each start is an offset within the records part, counted from the byte after the table of
// starts. For example, records of 100 and 70 bytes give a count of 2 and starts 0 and 100.
bool writeRecords(Writer& out, const Vault& vault, const LinkIndex& links, const TagIndex& tags, const FileStamps& stamps,
                  const std::unordered_map<std::string, std::int64_t>& rows) {
    // The records are made first, each note's start noted, and placed after the table of starts.
    Writer records;
    std::vector<std::uint64_t> starts;
    starts.reserve(vault.notes().size());
    // The links as resolved, so that a start resolves none of them again.
    std::optional<std::vector<LinkIndex::Resolution>> resolved = links.resolutions(vault.notes());
    // When the index's list does not match the vault's notes, false is returned before anything
    // has been written to `out`.
    if (!resolved) return false;
    for (std::size_t at = 0; at < vault.notes().size(); ++at) {
        const Note& note = vault.notes()[at];
        starts.push_back(records.bytes().size());
        auto stamp = stamps.find(note.relativePath);
        auto row = rows.find(note.relativePath);
        // A note without a stamp gets a default FileStamp, and a note without a row gets no row.
        writeCachedNote(records, note, stamp == stamps.end() ? FileStamp{} : stamp->second,
                        row == rows.end() ? std::nullopt : std::optional<std::int64_t>(row->second), (*resolved)[at],
                        links.parsedOf(note.relativePath), tags);
    }
    out.u64(starts.size());
    for (std::uint64_t start : starts) out.u64(start);
    // The records follow the table, in the order of the vault's notes.
    out.bytes() += records.bytes();
    return true;
}

}  // namespace welmora::cache_format
