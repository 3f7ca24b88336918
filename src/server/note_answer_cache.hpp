#pragma once
// The finished answers of note reads (the note's record written as JSON), kept per path so that
// a note read again is answered without reading, parsing and writing it again. An answer is
// given again only while everything it was made from is unchanged: the file (the same device,
// inode, size, modification, change and birth times) and the note list and link index its links
// were resolved against (their generation, which every change of them moves on). A file changed
// shortly before it was read is not kept (FileStamp::settledAt), since a second change within the
// file system's time step could leave its times as they were; the change time, which no caller
// can set, tells a write whose modification time was put back afterwards. The answers kept are
// bounded in bytes.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace welmora {

// What an answer was made from.
struct NoteAnswerKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedNanoseconds = 0;
    std::int64_t bornNanoseconds = 0;  // 0 where the file system does not give it
    std::uint64_t generation = 0;      // of the note list and the link index

    // The file's part of the key, from one statx call (with STATX_INO, STATX_SIZE, STATX_MTIME,
    // STATX_CTIME and STATX_BTIME asked).
    static NoteAnswerKey of(const struct statx& facts, std::uint64_t generation);
    friend bool operator==(const NoteAnswerKey&, const NoteAnswerKey&) = default;
};

class NoteAnswerCache {
public:
    // The bytes of answers (and their paths) kept at most; an answer larger than a sixteenth of
    // it is not kept.
    static constexpr std::size_t defaultMostBytes = 64u << 20;

    explicit NoteAnswerCache(std::size_t mostBytes = defaultMostBytes) : mostBytes_(mostBytes) {}

    // The answer kept for `path` at `key`; nothing when anything it was made from has changed.
    std::shared_ptr<const std::string> find(std::string_view path, const NoteAnswerKey& key) const;
    // Keeps `answer` for `path`, made from the file as `before` and `after` its read found it (they
    // must agree) and the generation in them; nothing is kept unless the file had settled when
    // it was first looked at, at `lookedAtNs` (FileStamp::clock(), read before `before`).
    void keep(std::string_view path, const NoteAnswerKey& before, const NoteAnswerKey& after, std::shared_ptr<const std::string> answer,
              std::int64_t lookedAtNs);
    // The answer kept for `path` at `key` written as one JSON string (an MCP tool result's text),
    // made by `quote` from the answer the first time it is asked for and kept beside it while
    // the answer is kept (and the bytes allow: the two at most a quarter of the cache); nothing
    // when no answer is kept at `key`.
    std::shared_ptr<const std::string> quoted(std::string_view path, const NoteAnswerKey& key,
                                              const std::function<std::string(const std::string& answer)>& quote);

    std::size_t size() const;
    std::size_t bytes() const;

private:
    struct Entry {
        NoteAnswerKey key;
        std::shared_ptr<const std::string> answer;
        std::shared_ptr<const std::string> quoted;  // made on the first request for it
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    static std::size_t costOf(std::string_view path, const std::string& answer) { return path.size() + answer.size() + 128; }
    static std::size_t costOf(std::string_view path, const Entry& entry) {
        return costOf(path, *entry.answer) + (entry.quoted ? entry.quoted->size() : 0);
    }

    const std::size_t mostBytes_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
    std::size_t bytes_ = 0;
};

}  // namespace welmora
