#include "server/note_answer_flights.hpp"

#include "kit/support/error.hpp"

#include <functional>
#include <new>
#include <utility>

namespace welmora {

namespace {

// How each reader that waited for a making which failed with `failure` is told of it: with a
// failure of its own, of the same kind and text, so that no exception object is held by several
// threads at once (ThreadSanitizer cannot see the C++ runtime count the holders of one, and
// takes its freeing for a race). A kind not known here reaches them as the one object. Never
// throws: the readers waiting must be let go.
std::function<void()> failureForEach(const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const IOError& error) {
        try {
            return [message = std::string(error.what()), temporary = error.isTemporary()] {
                if (temporary) throw TemporaryFailure(message);
                throw IOError(message);
            };
        } catch (...) {
        }
    } catch (const std::bad_alloc&) {
        return [] { throw std::bad_alloc(); };
    } catch (...) {
    }
    // An exception pointer fits the function's own room: nothing is allocated.
    return [failure] { std::rethrow_exception(failure); };
}

}  // namespace

NoteAnswerFlights::Key NoteAnswerFlights::keyOf(Kind kind, const std::string& path, const NoteAnswerKey& key) {
    return Key{kind,
               path,
               key.device,
               key.inode,
               key.size,
               key.modifiedNanoseconds,
               key.changedNanoseconds,
               key.bornNanoseconds,
               key.generation};
}

NoteAnswerSource NoteAnswerSource::of(const NoteAnswerKey& file, std::string_view text) {
    return NoteAnswerSource{file, text.size(), std::hash<std::string_view>{}(text)};
}

std::shared_ptr<const std::string> NoteAnswerFlights::share(Kind kind, const std::string& path, const NoteAnswerKey& key, bool settled,
                                                            const std::function<std::shared_ptr<const std::string>()>& make) {
    return share(kind, path, key, settled, [&](const Made*) { return Made{make(), std::nullopt}; }).answer;
}

NoteAnswerFlights::Made NoteAnswerFlights::share(Kind kind, const std::string& path, const NoteAnswerKey& key, bool settled, const Make& make) {
    if (settled) return shareSettled(keyOf(kind, path, key), make);
    // Readers of a file not yet settled take turns by the file's key alone: the answer of a turn
    // is made after every one of its readers asked, so it is made in the newest generation any
    // of them saw, or a later one.
    NoteAnswerKey file = key;
    file.generation = 0;
    return takeTurns(keyOf(kind, path, file), make);
}

NoteAnswerFlights::Made NoteAnswerFlights::shareSettled(const Key& wanted, const Make& make) {
    std::shared_ptr<Flight> flight;
    {
        std::unique_lock lock(mutex_);
        if (const auto held = held_.find(wanted); held != held_.end()) {
            if (auto answer = held->second.lock()) return Made{std::move(answer), std::nullopt};
        }
        const auto found = flights_.find(wanted);
        if (found != flights_.end()) {
            flight = found->second;
            ++flight->waiters;
            ++waiting_;
            made_.wait(lock, [&] { return flight->done; });
            --waiting_;
            // The last reader to take the answer lets go of the flight, and of the flight's
            // hold on the answer with it.
            if (--flight->waiters == 0) {
                const auto still = flights_.find(wanted);
                if (still != flights_.end() && still->second == flight) flights_.erase(still);
            }
            return takenFrom(lock, flight);
        }
        flight = std::make_shared<Flight>();
        flight->making = true;
        flights_.emplace(wanted, flight);
    }
    return makeFor(*flight, make, nullptr, [&] {
        if (flight->made.answer) {
            std::erase_if(held_, [](const auto& entry) { return entry.second.expired(); });
            held_[wanted] = flight->made.answer;
        }
        if (flight->waiters == 0) flights_.erase(wanted);
    });
}

NoteAnswerFlights::Made NoteAnswerFlights::takeTurns(const Key& wanted, const Make& make) {
    std::shared_ptr<Flight> flight;
    // The answer last made at the key, for the making to give again when the file still holds
    // its source.
    std::optional<Made> earlier;
    {
        std::unique_lock lock(mutex_);
        Turn& turn = turns_[wanted];
        if (!turn.making) {
            flight = std::make_shared<Flight>();
            flight->making = true;
            turn.making = flight;
            if (const auto held = lastMade_.find(wanted); held != lastMade_.end()) {
                if (auto answer = held->second.answer.lock()) earlier = Made{std::move(answer), held->second.source};
            }
        } else {
            // An answer is being made: it may have read the file before this reader asked. The
            // reader joins the flight made next, the first to join making it.
            const bool first = !turn.gathering;
            if (first) turn.gathering = std::make_shared<Flight>();
            flight = turn.gathering;
            ++flight->waiters;
            ++waiting_;
            made_.wait(lock, [&] { return first ? flight->making : flight->done; });
            --waiting_;
            --flight->waiters;
            if (!first) return takenFrom(lock, flight);
            // The turn passed to this flight when the one before it ended, leaving its answer.
            const auto passed = turns_.find(wanted);
            if (passed != turns_.end() && passed->second.last.answer && passed->second.last.source) earlier = passed->second.last;
        }
    }
    return makeFor(*flight, make, earlier ? &*earlier : nullptr, [&] {
        const Made& made = flight->made;
        if (made.answer && made.source) {
            std::erase_if(lastMade_, [](const auto& entry) { return entry.second.answer.expired(); });
            lastMade_.insert_or_assign(wanted, Held{made.answer, *made.source});
        }
        // The turn passes to the readers that gathered meanwhile, if any, with this answer.
        const auto turn = turns_.find(wanted);
        if (turn == turns_.end()) return;
        if (turn->second.gathering) {
            turn->second.making = std::move(turn->second.gathering);
            turn->second.making->making = true;
            turn->second.last = made.answer ? made : Made{};
        } else {
            turns_.erase(turn);
        }
    });
}

NoteAnswerFlights::Made NoteAnswerFlights::makeFor(Flight& flight, const Make& make, const Made* earlier, const std::function<void()>& ended) {
    // Made without the lock: readers of other notes go on meanwhile.
    Made made;
    std::exception_ptr failure;
    try {
        made = make(earlier);
    } catch (...) {
        failure = std::current_exception();
    }
    std::function<void()> fail = failure ? failureForEach(failure) : nullptr;
    {
        std::lock_guard lock(mutex_);
        flight.done = true;
        flight.made = made;
        flight.fail = std::move(fail);
        ended();
    }
    made_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return made;
}

NoteAnswerFlights::Made NoteAnswerFlights::takenFrom(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Flight>& flight) {
    Made made = flight->made;
    lock.unlock();
    // Set once before the flight was done, and never again.
    if (flight->fail) flight->fail();
    return made;
}

bool NoteAnswerFlights::heldAlone(const std::shared_ptr<const std::string>& answer) {
    // Readers are given an answer only with the lock held, so none can take it once it is
    // found alone here and forgotten.
    std::lock_guard lock(mutex_);
    if (answer.use_count() != 1) return false;
    const auto same = [&](const std::weak_ptr<const std::string>& held) { return !held.owner_before(answer) && !answer.owner_before(held); };
    std::erase_if(held_, [&](const auto& entry) { return same(entry.second); });
    std::erase_if(lastMade_, [&](const auto& entry) { return same(entry.second.answer); });
    return true;
}

std::size_t NoteAnswerFlights::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::size_t NoteAnswerFlights::size() const {
    std::lock_guard lock(mutex_);
    std::size_t flights = flights_.size();
    for (const auto& [key, turn] : turns_) flights += (turn.making ? 1 : 0) + (turn.gathering ? 1 : 0);
    return flights;
}

}  // namespace welmora
