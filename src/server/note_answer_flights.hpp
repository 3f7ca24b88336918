#pragma once
// Note answers being made, so that readers asking at once for the same answer of the same note
// wait for the one reader making it and share its bytes, instead of each making a copy of its
// own: a big note's answer (several megabytes) is not kept by NoteAnswerCache, and a crowd of
// readers each holding one would fill the server's memory budget. An answer is asked for by
// its kind, the note's path and what it is made from (NoteAnswerKey); a failure of the reader
// making it reaches every reader waiting for it as that same failure.
//
// How far a reader may trust an answer made for others depends on the file:
//  - A file that had settled when it was looked at (FileStamp::settledAt) shows any later change
//    in its key, so a reader may take an answer whose making began before it asked. Such a
//    flight is forgotten once its answer is made and every reader that waited for it has it;
//    while any reader still holds the answer (sending it), a reader asking for it then is given
//    it too.
//  - A file changed moments before (a note being written) may change again without its key
//    showing it, so an answer whose making began before a reader asked may hold an earlier text
//    than the file did when that reader asked. Its readers take turns: one answer of the file at
//    that key is made at a time, and the readers that ask meanwhile wait for it to end and then
//    share one answer made after they all asked (made by the first of them). A reader is never
//    given an answer made from the file as it was before it asked.
//    Each making is handed the last answer made at that key while a reader still holds it,
//    with what it was made from (NoteAnswerSource): a making that finds the file, read after
//    its readers asked, still holding that very text with the same facts, in the same
//    generation of the indexes, gives that answer again instead of writing a second copy. A
//    crowd arriving while a note is written then costs one making and one read of the file
//    for each turn after it, not one making a turn.
#include "server/note_answer_cache.hpp"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace welmora {

// What a note's answer was made from: the file's facts after its text was read, the generation
// of the indexes its links were looked up in, and the text by its size and a 64-bit digest. Two
// answers of one kind made from equal sources are the same bytes; a text changed in place
// within one step of a coarse file system clock keeps the facts, but keeps the digest only by
// chance (one in 2^64).
struct NoteAnswerSource {
    NoteAnswerKey file;
    std::uint64_t size = 0;
    std::uint64_t digest = 0;

    static NoteAnswerSource of(const NoteAnswerKey& file, std::string_view text);
    friend bool operator==(const NoteAnswerSource&, const NoteAnswerSource&) = default;
};

class NoteAnswerFlights {
public:
    // The note's record as JSON, or that answer written as one JSON string (an MCP tool result).
    enum class Kind { record, quoted };

    // An answer and what it was made from, when known (an answer without it is never given
    // again by way of `earlier`).
    struct Made {
        std::shared_ptr<const std::string> answer;
        std::optional<NoteAnswerSource> source;
    };
    // Makes an answer from the file as it is when it runs. `earlier`, when given (a file not yet
    // settled), is the last answer made at the same key, still held by a reader: the making may
    // give it back as its own only when the file, as it reads it now, is that answer's source.
    using Make = std::function<Made(const Made* earlier)>;

    // The answer of `kind` for `path` at `key`, of a file that had settled when it was looked at
    // or not (`settled`, see above): made by `make` on this thread, or by another reader whose
    // answer (or failure, rethrown) is then this one's too.
    Made share(Kind kind, const std::string& path, const NoteAnswerKey& key, bool settled, const Make& make);
    // The same for a making that knows nothing of its source: its answer is never given again by
    // way of `earlier`.
    std::shared_ptr<const std::string> share(Kind kind, const std::string& path, const NoteAnswerKey& key, bool settled,
                                             const std::function<std::shared_ptr<const std::string>()>& make);

    // Whether `answer` is held by its caller alone, and then given to no reader more: it may be
    // moved from.
    bool heldAlone(const std::shared_ptr<const std::string>& answer);

    // How many readers wait for an answer another reader makes, or for their turn to make one,
    // now (for tests).
    std::size_t waiting() const;
    // How many answers are being made or wait to be taken by their last reader, now, and how
    // many readers of files not yet settled wait for their turn.
    std::size_t size() const;

private:
    struct Flight {
        bool making = false;  // its making has begun (a turn's flight takes no reader then)
        bool done = false;
        std::size_t waiters = 0;
        Made made;
        // Throws the making's failure to a reader that waited for it (nothing when it made the
        // answer): a failure of the reader's own, of the same kind and text.
        std::function<void()> fail;
    };
    // The readers of a file not yet settled, at one key: the flight being made, the one that
    // gathers the readers asking meanwhile, made once the first ends, and the answer last made,
    // held for the gathering's making to give again when the file still holds its source.
    struct Turn {
        std::shared_ptr<Flight> making;
        std::shared_ptr<Flight> gathering;
        Made last;
    };
    // The last answer made at a key of a file not yet settled, for as long as a reader holds it.
    struct Held {
        std::weak_ptr<const std::string> answer;
        NoteAnswerSource source;
    };
    // The order of the key's fields does not matter; it need only tell flights apart.
    using Key = std::tuple<Kind, std::string, std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                           std::uint64_t>;
    static Key keyOf(Kind kind, const std::string& path, const NoteAnswerKey& key);

    Made shareSettled(const Key& wanted, const Make& make);
    Made takeTurns(const Key& wanted, const Make& make);
    // Makes the answer of `flight` on this thread, handed `earlier`, and hands it to the flight's
    // readers; the answer, or the failure rethrown.
    Made makeFor(Flight& flight, const Make& make, const Made* earlier, const std::function<void()>& ended);
    // The answer a waiting reader takes from a flight another made, taken while `lock` is held
    // (as heldAlone relies on), or its failure thrown; lets go of `lock`.
    static Made takenFrom(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Flight>& flight);

    mutable std::mutex mutex_;
    std::condition_variable made_;
    std::map<Key, std::shared_ptr<Flight>> flights_;
    std::map<Key, Turn> turns_;
    // The answers made from settled files, for as long as a reader holds them.
    std::map<Key, std::weak_ptr<const std::string>> held_;
    // The answers last made from files not yet settled, for as long as a reader holds them.
    std::map<Key, Held> lastMade_;
    std::size_t waiting_ = 0;
};

}  // namespace welmora
