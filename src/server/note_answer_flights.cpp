#include "server/note_answer_flights.hpp"

#include <utility>

namespace welmora {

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

std::shared_ptr<const std::string> NoteAnswerFlights::share(Kind kind, const std::string& path, const NoteAnswerKey& key,
                                                            const std::function<std::shared_ptr<const std::string>()>& make) {
    const Key wanted = keyOf(kind, path, key);
    std::shared_ptr<Flight> flight;
    {
        std::unique_lock lock(mutex_);
        if (const auto held = held_.find(wanted); held != held_.end()) {
            if (auto answer = held->second.lock()) return answer;
        }
        const auto found = flights_.find(wanted);
        if (found != flights_.end()) {
            flight = found->second;
            ++flight->waiters;
            ++waiting_;
            made_.wait(lock, [&] { return flight->done; });
            --waiting_;
            std::shared_ptr<const std::string> answer = flight->answer;
            const std::exception_ptr failure = flight->failure;
            // The last reader to take the answer lets go of the flight, and of the flight's
            // hold on the answer with it.
            if (--flight->waiters == 0) {
                const auto still = flights_.find(wanted);
                if (still != flights_.end() && still->second == flight) flights_.erase(still);
            }
            lock.unlock();
            if (failure) std::rethrow_exception(failure);
            return answer;
        }
        flight = std::make_shared<Flight>();
        flights_.emplace(wanted, flight);
    }
    // Made without the lock: readers of other notes go on meanwhile.
    std::shared_ptr<const std::string> answer;
    std::exception_ptr failure;
    try {
        answer = make();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        flight->done = true;
        if (answer) {
            std::erase_if(held_, [](const auto& entry) { return entry.second.expired(); });
            held_[wanted] = answer;
        }
        if (flight->waiters == 0) {
            flights_.erase(wanted);
        } else {
            flight->answer = answer;
            flight->failure = failure;
        }
    }
    made_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return answer;
}

bool NoteAnswerFlights::heldAlone(const std::shared_ptr<const std::string>& answer) {
    // Readers are given an answer only with the lock held, so none can take it once it is
    // found alone here and forgotten.
    std::lock_guard lock(mutex_);
    if (answer.use_count() != 1) return false;
    std::erase_if(held_, [&](const auto& entry) { return !entry.second.owner_before(answer) && !answer.owner_before(entry.second); });
    return true;
}

std::size_t NoteAnswerFlights::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

std::size_t NoteAnswerFlights::size() const {
    std::lock_guard lock(mutex_);
    return flights_.size();
}

}  // namespace welmora
