#pragma once
// The parts of a note's API record that depend on its file alone (title, tags, frontmatter,
// outgoing links), kept per path so that a note read again unchanged is not parsed again. An
// entry is used only while the file has the same size, modification and change times, inode and
// device as when it was read; a file changed shortly before it was read is not kept at all
// (FileStamp::settledAt), since a second change within the file system's time step could leave
// all of those equal.
#include "kit/markdown/frontmatter.hpp"
#include "kit/markdown/wikilink.hpp"
#include "server/json_value.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace welmora {

// A note's outgoing wikilinks as its record gives them (target, text shown, heading), kept in one
// block of text: a big note holds hundreds of thousands, which as separate links would take
// several times the note's size, spread in small pieces over the allocator's memory.
class NoteLinkList {
public:
    struct Link {
        std::string_view target;
        std::string_view displayText;
        std::optional<std::string_view> heading;
    };

    void add(const Wikilink& link);
    // Gives back what the growing left spare, once every link is in.
    void shrinkToFit();
    std::size_t size() const { return entries_.size(); }
    Link operator[](std::size_t index) const;

private:
    // The target, the text shown and the heading, one after the other in `text_` from `start`.
    struct Entry {
        std::size_t start = 0;
        std::size_t targetSize = 0;
        std::size_t displaySize = 0;
        std::size_t headingSize = noHeading;
    };
    static constexpr std::size_t noHeading = std::string::npos;
    std::string text_;
    std::vector<Entry> entries_;
};

struct NoteFileParts {
    std::optional<std::string> title;
    std::vector<std::string> tags;
    std::optional<JSONValue> frontmatter;
    // Nothing while only a list of notes has read the file (it needs no links).
    std::optional<NoteLinkList> links;

    // The parts of `content`, its links too when `withLinks`.
    static NoteFileParts of(std::string_view content, bool withLinks);
    // The same from a note's frontmatter as decoded already and its links as a parse of its
    // body found them: what of(content, true) gives for the text they were read from.
    static NoteFileParts of(const std::optional<Frontmatter>& frontmatter, NoteLinkList links);
};

// What identifies one version of a file. The change time, which no program can set, tells a
// write whose modification time was put back afterwards.
struct NoteFileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;

    static NoteFileKey of(const struct stat& facts);
    friend bool operator==(const NoteFileKey&, const NoteFileKey&) = default;
};

class NoteRecordCache {
public:
    // How many notes it keeps; beyond that it starts over.
    static constexpr std::size_t capacity = 50000;

    // The parts kept for `path` at `key`; nothing when the file has changed or was never kept.
    // Parts kept by a write (keepWritten) are given only for a `content` read from the file that
    // is the text they were made from; when the file had settled as it was looked at, at
    // `lookedAtNs` (FileStamp::clock(), read before `key` was taken), they are kept from then on
    // as any read's.
    std::shared_ptr<const NoteFileParts> find(const std::string& path, const NoteFileKey& key,
                                              std::optional<std::string_view> content = std::nullopt, std::int64_t lookedAtNs = 0);
    // Keeps `parts` for `path` at `key`: `before` and `after` are the file's facts before and
    // after its content was read; nothing is kept unless they agree and the file had settled
    // (FileStamp::settledAt) when it was first looked at, at `lookedAtNs` (FileStamp::clock(),
    // read before `before`).
    void keep(const std::string& path, const struct stat& before, const struct stat& after, std::shared_ptr<const NoteFileParts> parts,
              std::int64_t lookedAtNs);
    // Keeps `parts`, made from `text`, for `path` as the service has just written it: `key` is
    // the written file's, taken from the file just after its rename. The file has not settled
    // (it was just changed), so another program's write within the same step of the file
    // system's clock could leave its key as it is: the parts are given only for a content that
    // is `text` (compared by its size and a 64-bit digest), until a read of the settled file
    // keeps them as any read's.
    void keepWritten(const std::string& path, const NoteFileKey& key, std::shared_ptr<const NoteFileParts> parts, std::string_view text);

    // A write's text whose parts its index update is about to make (keepWritten). While the
    // hold lives, a read of `path` (find) whose content is that very text (its size and digest)
    // waits for those parts rather than parse the text again: the parts depend on the text
    // alone. Once it ends without them, such a read parses for itself. Taken before the write's
    // rename, kept until its parts are kept; never fails (without room for it, nothing waits).
    class WrittenParse;
    WrittenParse expectWritten(const std::string& path, std::string_view text);
    std::size_t size() const;

private:
    struct Pending {
        std::size_t size = 0;
        std::size_t digest = 0;
        bool done = false;
        std::shared_ptr<const NoteFileParts> parts;  // when kept
    };
    // The parse of `pending` at `path` ended, with `parts` or without.
    void ended(const std::string& path, const std::shared_ptr<Pending>& pending, std::shared_ptr<const NoteFileParts> parts);

    struct Entry {
        NoteFileKey key;
        std::shared_ptr<const NoteFileParts> parts;
        // The digest of the text written, for parts kept by a write (keepWritten).
        std::optional<std::size_t> written;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    // The writes' texts being parsed, by path, and the readers' wait for them.
    std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
    std::condition_variable parsed_;
};

class NoteRecordCache::WrittenParse {
public:
    WrittenParse() = default;
    WrittenParse(WrittenParse&& other) noexcept;
    WrittenParse& operator=(WrittenParse&&) = delete;
    WrittenParse(const WrittenParse&) = delete;
    ~WrittenParse();  // the readers waiting go on, with the parts or to parse for themselves

private:
    friend class NoteRecordCache;
    WrittenParse(NoteRecordCache* cache, std::string path, std::shared_ptr<Pending> pending)
        : cache_(cache), path_(std::move(path)), pending_(std::move(pending)) {}
    NoteRecordCache* cache_ = nullptr;
    std::string path_;
    std::shared_ptr<Pending> pending_;
};

}  // namespace welmora
