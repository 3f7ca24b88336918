#pragma once
// Note answers being made, so that readers asking at once for the same answer of the same note
// wait for the one reader making it and share its bytes, instead of each making a copy of its
// own: a big note's answer (several megabytes) is not kept by NoteAnswerCache, and a crowd of
// readers each holding one would fill the server's memory budget. An answer is asked for by
// its kind, the note's path and what it is made from (NoteAnswerKey); a failure of the reader
// making it reaches every reader waiting for it as that same failure. A flight is forgotten
// once its answer is made and every reader that waited for it has it; while any reader still
// holds the answer (sending it), a reader asking for it then is given it too.
#include "server/note_answer_cache.hpp"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace welmora {

class NoteAnswerFlights {
public:
    // The note's record as JSON, or that answer written as one JSON string (an MCP tool result).
    enum class Kind { record, quoted };

    // The answer of `kind` for `path` at `key`: made by `make` on this thread unless another
    // reader is making it already, whose answer (or failure, rethrown) is then this one's too.
    std::shared_ptr<const std::string> share(Kind kind, const std::string& path, const NoteAnswerKey& key,
                                             const std::function<std::shared_ptr<const std::string>()>& make);

    // Whether `answer` is held by its caller alone, and then given to no reader more: it may be
    // moved from.
    bool heldAlone(const std::shared_ptr<const std::string>& answer);

    // How many readers wait for an answer another reader makes, now (for tests).
    std::size_t waiting() const;
    // How many answers are being made or wait to be taken by their last reader, now.
    std::size_t size() const;

private:
    struct Flight {
        bool done = false;
        std::size_t waiters = 0;
        std::shared_ptr<const std::string> answer;
        std::exception_ptr failure;
    };
    // The order of the key's fields does not matter; it need only tell flights apart.
    using Key = std::tuple<Kind, std::string, std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                           std::uint64_t>;
    static Key keyOf(Kind kind, const std::string& path, const NoteAnswerKey& key);

    mutable std::mutex mutex_;
    std::condition_variable made_;
    std::map<Key, std::shared_ptr<Flight>> flights_;
    // The answers made, for as long as a reader holds them.
    std::map<Key, std::weak_ptr<const std::string>> held_;
    std::size_t waiting_ = 0;
};

}  // namespace welmora
