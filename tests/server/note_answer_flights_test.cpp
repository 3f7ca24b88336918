// NoteAnswerFlights on its own: readers that ask at once share one making of an answer, a failure
// reaches each as itself, and the readers of a file not yet settled are only ever given an answer
// made after they asked. The makings here stand in for a note's read: each returns what "the
// file" holds when it runs, and the tests hold a making until the readers they need are waiting.
#include "server/note_answer_flights.hpp"

#include "kit/support/error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace welmora {
namespace {

using Kind = NoteAnswerFlights::Kind;
using Answer = std::shared_ptr<const std::string>;

NoteAnswerKey keyAt(std::int64_t changedNanoseconds, std::uint64_t generation = 1) {
    NoteAnswerKey key;
    key.device = 1;
    key.inode = 7;
    key.size = 10;
    key.modifiedNanoseconds = changedNanoseconds;
    key.changedNanoseconds = changedNanoseconds;
    key.generation = generation;
    return key;
}

// Waits until `flights` has `count` readers waiting; false when that does not come within half
// a minute (the readers did not wait, so they did not share).
bool untilWaiting(const NoteAnswerFlights& flights, std::size_t count) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (flights.waiting() < count) {
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flights.waiting() == count;
}

// A making that reads "the file" (`text`) as it begins, then is held until the test lets it go.
class HeldMaking {
public:
    std::function<Answer()> of(const std::function<std::string()>& text) {
        return [this, text] {
            Answer answer;
            std::exception_ptr failure;
            try {
                answer = std::make_shared<const std::string>(text());
            } catch (...) {
                failure = std::current_exception();
            }
            ++begun_;
            while (!free_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (failure) std::rethrow_exception(failure);
            return answer;
        };
    }
    bool untilBegun(int count) const {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (begun_ < count && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return begun_ >= count;
    }
    void letGo() { free_ = true; }
    int begun() const { return begun_; }

private:
    std::atomic<int> begun_ = 0;
    std::atomic<bool> free_ = false;
};

// Readers of a settled file at one key share the first one's making, begun before they asked,
// and a reader asking while any of them still holds the answer is given it too; readers of
// another path, kind or key make their own. Once nobody holds it, the answer is made afresh.
TEST(NoteAnswerFlights, ReadersOfASettledFileShareOneMaking) {
    NoteAnswerFlights flights;
    HeldMaking making;
    std::atomic<int> made = 0;
    const auto text = [&] {
        ++made;
        return std::string("answer");
    };
    constexpr int readers = 8;
    std::vector<Answer> answers(readers);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { answers[0] = flights.share(Kind::record, "n.md", keyAt(5), true, making.of(text)); });
    ASSERT_TRUE(making.untilBegun(1));
    for (int i = 1; i < readers; ++i) {
        threads.emplace_back([&, i] { answers[i] = flights.share(Kind::record, "n.md", keyAt(5), true, making.of(text)); });
    }
    ASSERT_TRUE(untilWaiting(flights, readers - 1));
    // Another path, kind, file or generation is another answer.
    const auto other = [&](Kind kind, const std::string& path, const NoteAnswerKey& key) {
        return *flights.share(kind, path, key, true, [&] { return std::make_shared<const std::string>("other"); });
    };
    EXPECT_EQ(other(Kind::record, "m.md", keyAt(5)), "other");
    EXPECT_EQ(other(Kind::quoted, "n.md", keyAt(5)), "other");
    EXPECT_EQ(other(Kind::record, "n.md", keyAt(6)), "other");
    EXPECT_EQ(other(Kind::record, "n.md", keyAt(5, 2)), "other");
    making.letGo();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(made, 1);
    for (const Answer& answer : answers) EXPECT_EQ(answer.get(), answers[0].get());
    EXPECT_EQ(*answers[0], "answer");
    EXPECT_EQ(flights.waiting(), 0u);
    EXPECT_EQ(flights.size(), 0u);

    // Held by a reader (sending it): given again without a making.
    EXPECT_EQ(flights.share(Kind::record, "n.md", keyAt(5), true, making.of(text)).get(), answers[0].get());
    EXPECT_EQ(made, 1);
    answers.clear();
    EXPECT_EQ(*flights.share(Kind::record, "n.md", keyAt(5), true, making.of(text)), "answer");
    EXPECT_EQ(made, 2);
}

// A making that fails (a read short of descriptors) fails every reader that waited for it, with
// that very failure, a temporary one staying temporary; nothing of it is kept, so the next reader
// makes the answer again. The same for readers of a file not yet settled, who wait for a making
// begun after they asked.
TEST(NoteAnswerFlights, AFailedMakingFailsEveryReaderThatWaitedForIt) {
    for (const bool settled : {true, false}) {
        SCOPED_TRACE(settled ? "settled" : "not settled");
        NoteAnswerFlights flights;
        HeldMaking first;
        HeldMaking failing;
        const auto fail = []() -> std::string { throw TemporaryFailure("cannot read n.md now: Too many open files"); };
        constexpr int readers = 6;
        std::vector<std::string> told(readers);
        const auto read = [&](int i) {
            try {
                flights.share(Kind::record, "n.md", keyAt(5), settled, failing.of(fail));
                told[i] = "answered";
            } catch (const IOError& error) {
                told[i] = std::string(error.isTemporary() ? "temporary: " : "") + error.what();
            }
        };
        std::vector<std::thread> threads;
        if (!settled) {
            threads.emplace_back([&] { flights.share(Kind::record, "n.md", keyAt(5), false, first.of([] { return std::string("1"); })); });
            ASSERT_TRUE(first.untilBegun(1));
        }
        threads.emplace_back([&] { read(0); });
        // Settled, the first reader's making is the one the others wait for.
        if (settled) {
            ASSERT_TRUE(failing.untilBegun(1));
        }
        for (int i = 1; i < readers; ++i) threads.emplace_back([&, i] { read(i); });
        ASSERT_TRUE(untilWaiting(flights, settled ? readers - 1 : readers));
        first.letGo();
        failing.letGo();
        for (std::thread& thread : threads) thread.join();
        for (int i = 0; i < readers; ++i) EXPECT_EQ(told[i], "temporary: cannot read n.md now: Too many open files") << "reader " << i;
        EXPECT_EQ(failing.begun(), 1);
        EXPECT_EQ(*flights.share(Kind::record, "n.md", keyAt(5), settled, [] { return std::make_shared<const std::string>("again"); }),
                  "again");
        EXPECT_EQ(flights.size(), 0u);
    }
}

// A file not yet settled may be written again without its key showing it. A reader that asks
// while an answer of it is being made is never given that answer, which may hold the text from
// before it asked: it waits for that making to end, and it and every reader asking meanwhile
// share one making begun after they all asked. So the file is made into an answer once at a
// time, twice for a crowd, and every reader has the text written before it asked.
TEST(NoteAnswerFlights, ReadersOfAFileNotSettledShareOnlyAMakingBegunAfterTheyAsked) {
    NoteAnswerFlights flights;
    std::atomic<int> version = 1;
    HeldMaking first;
    HeldMaking second;
    const auto file = [&] { return "version " + std::to_string(version.load()); };
    Answer firstAnswer;
    std::thread reader([&] { firstAnswer = flights.share(Kind::record, "n.md", keyAt(5), false, first.of(file)); });
    ASSERT_TRUE(first.untilBegun(1));
    // Written again within the same step of the file system's clock: the key stays as it was.
    version = 2;
    constexpr int readers = 6;
    std::vector<Answer> answers(readers);
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] { answers[i] = flights.share(Kind::record, "n.md", keyAt(5), false, second.of(file)); });
    }
    ASSERT_TRUE(untilWaiting(flights, readers));
    EXPECT_EQ(second.begun(), 0) << "a second making of the file runs beside the first";
    first.letGo();
    ASSERT_TRUE(second.untilBegun(1));
    ASSERT_TRUE(untilWaiting(flights, readers - 1));
    // A reader asking while the second making runs waits for a third.
    version = 3;
    Answer third;
    std::thread late([&] { third = flights.share(Kind::record, "n.md", keyAt(5), false, first.of(file)); });
    ASSERT_TRUE(untilWaiting(flights, readers));
    second.letGo();
    reader.join();
    for (std::thread& thread : threads) thread.join();
    late.join();
    EXPECT_EQ(*firstAnswer, "version 1");
    for (const Answer& answer : answers) {
        EXPECT_EQ(*answer, "version 2");
        EXPECT_EQ(answer.get(), answers[0].get());
    }
    EXPECT_EQ(second.begun(), 1);
    EXPECT_EQ(*third, "version 3");
    // Nothing of a file not yet settled is given again: the next reader makes its own.
    version = 4;
    EXPECT_EQ(*flights.share(Kind::record, "n.md", keyAt(5), false, [&] { return std::make_shared<const std::string>(file()); }), "version 4");
    EXPECT_EQ(flights.size(), 0u);
    EXPECT_EQ(flights.waiting(), 0u);
}

// A making of a file not yet settled is handed the last answer made at its key, with its source,
// while a reader still holds it: the readers that gathered behind a making, and a reader beginning
// a turn of its own later. A making that finds its file as that answer's source gives it back, and
// its readers share the first answer's bytes. Nothing is handed to a making of a settled file,
// nor an answer made without a source, nor one moved from (held alone), nor one nobody holds.
TEST(NoteAnswerFlights, AMakingIsHandedTheLastAnswerOfItsFileWhileAReaderHoldsIt) {
    using Made = NoteAnswerFlights::Made;
    NoteAnswerFlights flights;
    const auto sourceOf = [](const std::string& text) { return NoteAnswerSource::of(keyAt(5), text); };
    std::string file = "version 1";
    std::atomic<int> made = 0;
    // Gives `earlier` back when "the file" is its source; records what it was handed.
    std::vector<const std::string*> handed;
    std::mutex handedMutex;
    const auto make = [&](const Made* earlier) {
        {
            const std::lock_guard lock(handedMutex);
            handed.push_back(earlier ? earlier->answer.get() : nullptr);
        }
        if (earlier && earlier->source == sourceOf(file)) return *earlier;
        ++made;
        return Made{std::make_shared<const std::string>(file), sourceOf(file)};
    };
    const auto lastHanded = [&] {
        const std::lock_guard lock(handedMutex);
        return handed.back();
    };
    // A first reader, held while six gather behind it.
    std::atomic<bool> letGo = false;
    Made first;
    std::thread firstReader([&] {
        first = flights.share(Kind::record, "n.md", keyAt(5), false, [&](const Made* earlier) {
            while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return make(earlier);
        });
    });
    while (flights.size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    constexpr int readers = 6;
    std::vector<Answer> answers(readers);
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&, i] { answers[i] = flights.share(Kind::record, "n.md", keyAt(5), false, make).answer; });
    }
    ASSERT_TRUE(untilWaiting(flights, readers));
    letGo = true;
    firstReader.join();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(made, 1);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0], nullptr);
    EXPECT_EQ(handed[1], first.answer.get());
    for (const Answer& answer : answers) EXPECT_EQ(answer.get(), first.answer.get());

    // A turn of its own, while readers hold the answer: handed it too; the file changed since,
    // it makes its own, which the next making is handed.
    file = "version 2";
    Made second = flights.share(Kind::record, "n.md", keyAt(5), false, make);
    EXPECT_EQ(lastHanded(), first.answer.get());
    EXPECT_EQ(*second.answer, "version 2");
    EXPECT_EQ(flights.share(Kind::record, "n.md", keyAt(5), false, make).answer.get(), second.answer.get());
    EXPECT_EQ(made, 2);

    // Not to a making of the file settled, nor to another kind or key.
    flights.share(Kind::record, "n.md", keyAt(5), true, make);
    EXPECT_EQ(lastHanded(), nullptr);
    flights.share(Kind::quoted, "n.md", keyAt(5), false, make);
    EXPECT_EQ(lastHanded(), nullptr);
    flights.share(Kind::record, "n.md", keyAt(6), false, make);
    EXPECT_EQ(lastHanded(), nullptr);

    // Not once nobody holds it, nor once moved from by the one reader holding it.
    first = Made{};
    answers.clear();
    Answer held = flights.share(Kind::record, "n.md", keyAt(5), false, make).answer;
    EXPECT_EQ(lastHanded(), second.answer.get());
    EXPECT_EQ(held.get(), second.answer.get());
    held.reset();
    Made alone = flights.share(Kind::record, "n.md", keyAt(5), false, make);
    EXPECT_EQ(alone.answer.get(), second.answer.get());
    second = Made{};
    EXPECT_TRUE(flights.heldAlone(alone.answer));
    flights.share(Kind::record, "n.md", keyAt(5), false, make);
    EXPECT_EQ(lastHanded(), nullptr);

    // Nor an answer made without a source.
    Answer plain = flights.share(Kind::record, "p.md", keyAt(5), false, [] { return std::make_shared<const std::string>("plain"); });
    flights.share(Kind::record, "p.md", keyAt(5), false, make);
    EXPECT_EQ(lastHanded(), nullptr);
    EXPECT_EQ(flights.size(), 0u);
    EXPECT_EQ(flights.waiting(), 0u);
}

// An answer held by its caller alone may be moved from: it is then given to no reader more, and
// the next reader makes its own. One held by another reader too, or by a flight's readers still
// to take it, may not.
TEST(NoteAnswerFlights, AnAnswerHeldAloneIsGivenToNoReaderMore) {
    NoteAnswerFlights flights;
    int made = 0;
    const auto make = [&] { return std::make_shared<const std::string>("answer " + std::to_string(++made)); };
    Answer answer = flights.share(Kind::record, "n.md", keyAt(5), true, make);
    Answer another = flights.share(Kind::record, "n.md", keyAt(5), true, make);
    EXPECT_EQ(another.get(), answer.get());
    EXPECT_FALSE(flights.heldAlone(answer));
    another.reset();
    EXPECT_TRUE(flights.heldAlone(answer));
    EXPECT_EQ(*flights.share(Kind::record, "n.md", keyAt(5), true, make), "answer 2");
    EXPECT_EQ(*answer, "answer 1");
}

// Many readers and a writer at once, for ThreadSanitizer: readers of one path at one key, its
// file settled for some of them and not for others, while "the file" is written again and again
// without its key changing. Every reader that found the file not settled has the text written
// before it asked, or a later one; nothing is left waiting or held afterwards.
TEST(NoteAnswerFlights, ManyReadersAndAWriterAtOnce) {
    NoteAnswerFlights flights;
    std::atomic<int> version = 0;
    std::atomic<bool> writing = true;
    std::atomic<int> stale = 0;
    std::atomic<int> answered = 0;
    constexpr int readers = 8;
    constexpr int reads = 150;
    std::latch start(readers + 1);
    std::thread writer([&] {
        start.arrive_and_wait();
        while (writing) {
            ++version;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&, r] {
            std::minstd_rand random(static_cast<unsigned>(r) + 1);
            start.arrive_and_wait();
            for (int i = 0; i < reads; ++i) {
                const bool settled = random() % 4 == 0;
                const Kind kind = random() % 2 == 0 ? Kind::record : Kind::quoted;
                const int asked = version.load();
                Answer answer = flights.share(kind, "n.md", keyAt(5), settled, [&] {
                    std::this_thread::yield();
                    return std::make_shared<const std::string>(std::to_string(version.load()));
                });
                if (!settled && std::stoi(*answer) < asked) ++stale;
                ++answered;
                if (i % 16 == 0) flights.heldAlone(answer);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    writing = false;
    writer.join();
    EXPECT_EQ(answered, readers * reads);
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(flights.waiting(), 0u);
    EXPECT_EQ(flights.size(), 0u);
}

}  // namespace
}  // namespace welmora
