#include "server/note_answer_cache.hpp"

#include "kit/vault/file_stamp.hpp"

#include <sys/sysmacros.h>

#include <mutex>

namespace welmora {

namespace {

std::int64_t nanoseconds(const struct statx_timestamp& time) { return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }

}  // namespace

NoteAnswerKey NoteAnswerKey::of(const struct statx& facts, std::uint64_t generation) {
    NoteAnswerKey key;
    key.device = makedev(facts.stx_dev_major, facts.stx_dev_minor);
    key.inode = facts.stx_ino;
    key.size = static_cast<std::int64_t>(facts.stx_size);
    key.modifiedNanoseconds = nanoseconds(facts.stx_mtime);
    key.changedNanoseconds = nanoseconds(facts.stx_ctime);
    if (facts.stx_mask & STATX_BTIME) key.bornNanoseconds = nanoseconds(facts.stx_btime);
    key.generation = generation;
    return key;
}

std::shared_ptr<const std::string> NoteAnswerCache::find(std::string_view path, const NoteAnswerKey& key) const {
    std::shared_lock lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end() || !(found->second.key == key)) return nullptr;
    return found->second.answer;
}

void NoteAnswerCache::keep(std::string_view path, const NoteAnswerKey& before, const NoteAnswerKey& after, std::shared_ptr<const std::string> answer,
                           std::int64_t lookedAtNs) {
    if (!(before == after) || !answer) return;
    if (!FileStamp::settledAt(before.modifiedNanoseconds, before.changedNanoseconds, lookedAtNs)) return;
    const std::size_t cost = costOf(path, *answer);
    if (cost > mostBytes_ / 16) return;
    std::unique_lock lock(mutex_);
    if (auto found = entries_.find(path); found != entries_.end()) {
        bytes_ -= costOf(found->first, found->second);
        entries_.erase(found);
    }
    // Room is made by letting go of answers in no particular order: any of them is as cheap to
    // make again as the next.
    while (bytes_ + cost > mostBytes_ && !entries_.empty()) {
        auto first = entries_.begin();
        bytes_ -= costOf(first->first, first->second);
        entries_.erase(first);
    }
    entries_.emplace(std::string(path), Entry{before, std::move(answer), nullptr});
    bytes_ += cost;
}

std::shared_ptr<const std::string> NoteAnswerCache::quoted(std::string_view path, const NoteAnswerKey& key,
                                                           const std::function<std::string(const std::string& answer)>& quote) {
    std::shared_ptr<const std::string> answer;
    {
        std::shared_lock lock(mutex_);
        const auto found = entries_.find(path);
        if (found == entries_.end() || !(found->second.key == key)) return nullptr;
        if (found->second.quoted) return found->second.quoted;
        answer = found->second.answer;
    }
    // Made without the lock; two readers at once may both make it, and the first kept stays.
    auto made = std::make_shared<const std::string>(quote(*answer));
    std::unique_lock lock(mutex_);
    const auto found = entries_.find(path);
    if (found == entries_.end() || !(found->second.key == key) || found->second.answer != answer) return made;
    if (found->second.quoted) return found->second.quoted;
    // Kept only where it fits beside the others (an answer and its string at most a quarter of
    // the bytes: escaping can make the string up to twice the answer); the answer it is made
    // from stays either way.
    if (bytes_ + made->size() > mostBytes_ || costOf(found->first, found->second) + made->size() > mostBytes_ / 4) return made;
    found->second.quoted = made;
    bytes_ += made->size();
    return made;
}

std::size_t NoteAnswerCache::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

std::size_t NoteAnswerCache::bytes() const {
    std::shared_lock lock(mutex_);
    return bytes_;
}

}  // namespace welmora
