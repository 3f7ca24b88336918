// Readers that ask at once for the same note share the one answer a first reader makes, kept by
// the service or not (a big note's is not): one read of the file, one copy of the bytes, and a
// failure of that read reaches each of them as itself. Each test holds the reader making the
// answer until every other reader waits for it.
#include "kit/support/error.hpp"
#include "kit/vault/file_stamp.hpp"
#include "server/http_server.hpp"
#include "server/rest_router.hpp"
#include "server/vault_service.hpp"
#include "server/wire_record_writer.hpp"
#include "support/coarse_clock.hpp"
#include "support/fine_clock.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using welmora::testing::TempDir;

namespace welmora {
namespace {

constexpr std::size_t kKeptAtMost = NoteAnswerCache::defaultMostBytes / 16;

// A note whose answer is larger than the service keeps (about 4.4 MB): long paragraphs, a link
// now and then.
std::string bigNote() {
    std::string text = "# Big\n\n";
    for (int i = 0; text.size() < 4'400'000; ++i) {
        text += "Line " + std::to_string(i) + " of a long note, which goes on and on about nothing in particular.";
        text += i % 100 == 0 ? " See [[a]] and [[a#Part|a part]].\n\n" : "\n";
    }
    return text;
}

// Waits until `count` readers wait for an answer another reader makes, for at most a minute
// (then they did not share, and the test says so).
void untilReadersWait(const VaultService& service, int count) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (service.readersWaitingForAnswers() < static_cast<std::size_t>(count) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(service.readersWaitingForAnswers(), static_cast<std::size_t>(count));
}

// Runs `read` on `readers` threads at once, the first answer's making held until every other
// reader waits for it (or a minute has gone: then they did not share, and the test says so).
// Counts the answers made from the file in `made`; `whenMade`, when given, runs in each making
// once the others wait (it may throw as the read would).
void readAtOnce(VaultService& service, int readers, const std::function<void(int reader)>& read, std::atomic<int>& made,
                const std::function<void()>& whenMade = {}) {
    service.whileAnswerMadeForTests = [&] {
        if (++made == 1) untilReadersWait(service, readers - 1);
        if (whenMade) whenMade();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) threads.emplace_back([&, i] { read(i); });
    for (std::thread& thread : threads) thread.join();
    service.whileAnswerMadeForTests = [&made] { ++made; };
}

// The record and its quoted form (an MCP tool result's text), asked for by readers at once, half
// each, of a note whose answer the service keeps and of one too big to keep: every reader of a
// form has the same bytes, made once, and equal to what a fresh service answers.
TEST(SharedNoteAnswers, ReadersAtOnceShareOneAnswerKeptOrNot) {
    const testing::FineClock fine;
    struct Case {
        const char* name;
        std::string text;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"a note whose answer is kept", "Small [[a]] #tag\n", true},
        {"a note too big for its answer to be kept", bigNote(), false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path vault = dir / "vault";
        dir.write("vault/a.md", "# Part\n");
        dir.write("vault/n.md", c.text);
        testing::letTheClockTick();
        VaultService service(vault);
        const std::string expected = encodeRecord(VaultService(vault).readNote("n.md"));
        ASSERT_EQ(expected.size() < kKeptAtMost, c.kept) << c.name;

        constexpr int readers = 16;
        std::vector<std::shared_ptr<const std::string>> answers(readers);
        std::atomic<int> made = 0;
        readAtOnce(
            service, readers,
            [&](int i) { answers[i] = i % 2 == 0 ? service.readNoteAnswer("n.md") : service.readNoteAnswerQuoted("n.md"); }, made);
        EXPECT_EQ(made, 1) << c.name;
        for (int i = 0; i < readers; ++i) {
            ASSERT_NE(answers[i], nullptr) << c.name;
            EXPECT_EQ(answers[i].get(), answers[i % 2].get()) << c.name << ", reader " << i << " has bytes of its own";
        }
        EXPECT_EQ(*answers[0], expected) << c.name;
        EXPECT_EQ(*answers[1], encodeString(expected)) << c.name;
        EXPECT_EQ(service.keptAnswers(), c.kept ? 1u : 0u) << c.name;

        // While readers hold it (sending it), a reader coming then is given it too.
        std::shared_ptr<const std::string> again = service.readNoteAnswer("n.md");
        EXPECT_EQ(again.get(), answers[0].get()) << c.name;
        EXPECT_EQ(made, 1) << c.name;
        // Once nobody holds it, an answer that is not kept is let go of: the next reader makes it
        // afresh; a kept one is given again.
        answers.clear();
        again.reset();
        EXPECT_EQ(*service.readNoteAnswer("n.md"), expected) << c.name;
        EXPECT_EQ(made, c.kept ? 1 : 2) << c.name;
    }
}

// The making fails for want of descriptors: every reader that waited for it is told of that
// failure, as one of the moment, never that the note is not there; the failure is not kept.
TEST(SharedNoteAnswers, AFailureOfTheMakingReachesEveryReaderAsItself) {
    const testing::FineClock fine;
    TempDir dir;
    const fs::path vault = dir / "vault";
    dir.write("vault/n.md", "Note [[n]]\n");
    testing::letTheClockTick();
    VaultService service(vault);
    constexpr int readers = 12;
    std::atomic<int> made = 0;
    std::atomic<int> temporary = 0;
    std::vector<std::string> told(readers);
    bool failing = true;
    readAtOnce(
        service, readers,
        [&](int i) {
            try {
                i % 2 == 0 ? service.readNoteAnswer("n.md") : service.readNoteAnswerQuoted("n.md");
                told[i] = "answered";
            } catch (const IOError& error) {
                told[i] = error.what();
                temporary += error.isTemporary() ? 1 : 0;
            } catch (const std::exception& error) {
                told[i] = std::string("other: ") + error.what();
            }
        },
        made, [&] {
            if (failing) throw TemporaryFailure("cannot read " + (vault / "n.md").string() + ": Too many open files");
        });
    EXPECT_EQ(made, 1);
    EXPECT_EQ(temporary, readers);
    for (int i = 0; i < readers; ++i) EXPECT_EQ(told[i], "cannot read n.md: Too many open files") << "reader " << i;
    failing = false;
    EXPECT_EQ(*service.readNoteAnswer("n.md"), encodeRecord(service.readNote("n.md")));
}

// A file changed moments before it was looked at (a note being written) may change again without
// its stamp showing it, so an answer being made from it is never given to a reader that asks
// meanwhile: a reader coming later reads the file itself, once for all the readers that came while
// the first answer was made, and after they came (the file written in place just before that
// reading shows in every one of their answers). The build before had each of them read and write
// the note alone: a crowd arriving while a big note was written cost one answer each.
TEST(SharedNoteAnswers, ReadersOfAFileJustWrittenShareOneAnswerMadeAfterTheyAsked) {
    TempDir dir;
    const fs::path vault = dir / "vault";
    dir.write("vault/n.md", "Note [[n]] 1\n");
    VaultService service(vault);
    constexpr int readers = 8;
    std::atomic<int> made = 0;
    service.whileAnswerMadeForTests = [&] {
        if (++made == 1) {
            untilReadersWait(service, readers);
        } else {
            // Written again in place, the same size: the file's key may well stay as it was.
            std::fstream file(vault / "n.md", std::ios::in | std::ios::out | std::ios::binary);
            file << "Note [[n]] 2\n";
        }
    };
    std::shared_ptr<const std::string> first;
    std::thread firstReader([&] { first = service.readNoteAnswer("n.md"); });
    while (made == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::shared_ptr<const std::string>> answers(readers);
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) threads.emplace_back([&, i] { answers[i] = service.readNoteAnswer("n.md"); });
    for (std::thread& thread : threads) thread.join();
    firstReader.join();
    service.whileAnswerMadeForTests = nullptr;
    EXPECT_EQ(made, 2);
    EXPECT_EQ(nlohmann::json::parse(*first)["content"], "Note [[n]] 1\n");
    for (int i = 0; i < readers; ++i) {
        ASSERT_NE(answers[i], nullptr);
        EXPECT_EQ(nlohmann::json::parse(*answers[i])["content"], "Note [[n]] 2\n") << "reader " << i;
        EXPECT_EQ(answers[i].get(), answers[0].get()) << "reader " << i << " has bytes of its own";
    }
    EXPECT_EQ(service.readersWaitingForAnswers(), 0u);
}

// The same crowd, each making's readers in a turn of their own: the readers that asked while the
// first answer was made are given that very answer (the same bytes, not a copy) when the file,
// as read once they all asked, still holds its text; when it was written again in place meanwhile,
// they are given the new text, even where the file system's clock is too coarse to show the write
// in the file's size and times (its facts are kept as first seen here). Both the record and its
// quoted form (an MCP tool result).
TEST(SharedNoteAnswers, ReadersOfAFileJustWrittenAreGivenTheFirstAnswerWhileTheFileHoldsItsText) {
    struct Case {
        const char* name;
        NoteAnswerFlights::Kind kind;
        bool rewritten;
    };
    const std::vector<Case> cases = {
        {"the record, the file unchanged", NoteAnswerFlights::Kind::record, false},
        {"the quoted record, the file unchanged", NoteAnswerFlights::Kind::quoted, false},
        {"the record, the file rewritten in place", NoteAnswerFlights::Kind::record, true},
        {"the quoted record, the file rewritten in place", NoteAnswerFlights::Kind::quoted, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path vault = dir / "vault";
        dir.write("vault/a.md", "# Part\n");
        dir.write("vault/n.md", "Note [[a]] 1\n");
        VaultService service(vault);
        testing::CoarseClock coarse;
        service.noteFactsForTests = [&](struct statx& facts) { coarse.keepTimes(facts); };
        const auto read = [&] {
            return c.kind == NoteAnswerFlights::Kind::record ? service.readNoteAnswer("n.md") : service.readNoteAnswerQuoted("n.md");
        };
        const auto contentOf = [&](const std::string& answer) {
            const std::string record =
                c.kind == NoteAnswerFlights::Kind::record ? answer : nlohmann::json::parse(answer).get<std::string>();
            return nlohmann::json::parse(record)["content"].get<std::string>();
        };
        constexpr int readers = 6;
        std::atomic<int> made = 0;
        service.whileAnswerMadeForTests = [&] {
            if (++made == 1) {
                untilReadersWait(service, readers);
            } else if (c.rewritten) {
                std::fstream file(vault / "n.md", std::ios::in | std::ios::out | std::ios::binary);
                file << "Note [[a]] 2\n";
            }
        };
        std::shared_ptr<const std::string> first;
        std::thread firstReader([&] { first = read(); });
        while (made == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<std::shared_ptr<const std::string>> answers(readers);
        std::vector<std::thread> threads;
        for (int i = 0; i < readers; ++i) threads.emplace_back([&, i] { answers[i] = read(); });
        for (std::thread& thread : threads) thread.join();
        firstReader.join();
        service.whileAnswerMadeForTests = nullptr;
        ASSERT_NE(first, nullptr) << c.name;
        EXPECT_EQ(contentOf(*first), "Note [[a]] 1\n") << c.name;
        for (int i = 0; i < readers; ++i) {
            ASSERT_NE(answers[i], nullptr) << c.name;
            EXPECT_EQ(answers[i].get(), answers[0].get()) << c.name << ", reader " << i << " has bytes of its own";
            if (c.rewritten) {
                EXPECT_EQ(contentOf(*answers[i]), "Note [[a]] 2\n") << c.name << ", reader " << i;
            } else {
                EXPECT_EQ(answers[i].get(), first.get()) << c.name << ", reader " << i << " was given a second copy";
            }
        }
        EXPECT_EQ(service.readersWaitingForAnswers(), 0u) << c.name;
    }
}

// An answer is given again only in the generation of the indexes it was made in: where a link
// leads may have changed since. Readers gather behind a first making; before theirs reads the
// file, the note a link names is written, and a reader asks then (the file itself unchanged).
// That reader is given the link resolved, never the first answer, nor one given again from it.
TEST(SharedNoteAnswers, AnAnswerIsGivenAgainOnlyWhileTheIndexesStandAsItWasMadeIn) {
    testing::CoarseClock coarse;
    TempDir dir;
    const fs::path vault = dir / "vault";
    dir.write("vault/n.md", "Note [[b]]\n");
    VaultService service(vault);
    service.noteFactsForTests = [&](struct statx& facts) { coarse.keepTimes(facts); };
    const auto resolvedOf = [](const std::shared_ptr<const std::string>& answer) {
        const nlohmann::json link = nlohmann::json::parse(*answer)["outgoingLinks"][0];
        return link.value("resolvedPath", std::string("(none)"));
    };
    constexpr int readers = 4;
    std::atomic<int> made = 0;
    std::shared_ptr<const std::string> late;
    std::thread lateReader;
    service.whileAnswerMadeForTests = [&] {
        const int making = ++made;
        if (making == 1) {
            untilReadersWait(service, readers);
        } else if (making == 2) {
            service.writeNote("b.md", "# B\n", WriteMode::create);
            lateReader = std::thread([&] { late = service.readNoteAnswer("n.md"); });
            untilReadersWait(service, readers);
        }
    };
    std::shared_ptr<const std::string> first;
    std::thread firstReader([&] { first = service.readNoteAnswer("n.md"); });
    while (made == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) threads.emplace_back([&] { service.readNoteAnswer("n.md"); });
    for (std::thread& thread : threads) thread.join();
    firstReader.join();
    lateReader.join();
    service.whileAnswerMadeForTests = nullptr;
    EXPECT_EQ(resolvedOf(first), "(none)");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(resolvedOf(late), "b.md");
}

// Over real connections: 32 clients read a note whose answer (about 4.5 MB) is too big to keep,
// on a server whose connections may hold 16 MiB together. They share one answer, so every one of
// them is answered 200 with the same bytes; each with an answer of its own, most were refused 503.
TEST(SharedNoteAnswers, ABigNoteReadByManyAtOnceStaysWithinTheMemoryCap) {
    const testing::FineClock fine;
    TempDir dir;
    const fs::path vault = dir / "vault";
    dir.write("vault/a.md", "# Part\n");
    dir.write("vault/n.md", bigNote());
    testing::letTheClockTick();
    auto service = std::make_shared<VaultService>(vault);
    const std::string expected = encodeRecord(VaultService(vault).readNote("n.md"));
    ASSERT_GT(expected.size(), kKeptAtMost);
    Router router = WelmoraRouterBuilder::make(service, Authenticator::bearer({{"key", "default", {APIScope::read}, {}}}));
    HTTPServerOptions options = WelmoraRouterBuilder::serverOptions(router);
    options.limits.mostHeldBytes = 16u << 20;
    WelmoraHTTPServer server;
    server.start(WelmoraRouterBuilder::handler(router), "127.0.0.1", 0, options);

    constexpr int readers = 32;
    std::vector<int> statuses(readers, 0);
    std::vector<bool> same(readers, false);
    std::atomic<int> made = 0;
    readAtOnce(
        *service, readers,
        [&](int i) {
            httplib::Client client("127.0.0.1", *server.port());
            testing::patient(client);
            auto result = client.Get("/api/v1/notes/n.md", {{"Authorization", "Bearer key"}});
            statuses[i] = result ? result->status : -static_cast<int>(result.error());
            same[i] = result && result->body == expected;
        },
        made);
    EXPECT_EQ(made, 1);
    for (int i = 0; i < readers; ++i) {
        EXPECT_EQ(statuses[i], 200) << "reader " << i;
        EXPECT_TRUE(same[i]) << "reader " << i;
    }
    server.stop();
}

}  // namespace
}  // namespace welmora
