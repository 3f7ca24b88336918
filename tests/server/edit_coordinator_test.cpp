/*
 * Tests EditCoordinator, which keeps locks on paths, optionally per vault root, and a journal of
 * AgentEdit entries bounded by an entry count and a text budget. Locks are keyed on the exact path
 * string and keep the time of their first lock. The journal drops its oldest entries when a new
 * record would pass either bound, and recentEdits returns copies newest first, optionally for one
 * vault only. Entries are looked up and marked reviewed by id, and their JSON form omits before
 * and after texts that are absent.
 */
#include "server/edit_coordinator.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

using namespace welmora;

namespace {

// An edit of notes/<n>.md with no before text and after text n, so journal order can be read off
// the after texts.
AgentEdit entry(int n) {
    return AgentEdit{UUID::random(), "notes/" + std::to_string(n) + ".md", std::nullopt, std::to_string(n), "agent", Date{}, false};
}

std::vector<std::string> afters(const std::vector<AgentEdit>& edits) {
    std::vector<std::string> texts;
    // An absent after text shows as "-".
    for (const AgentEdit& e : edits) texts.push_back(e.after.value_or("-"));
    return texts;
}

// Counts down inclusively, e.g. countdown(3, 1) gives "3", "2", "1", the newest-first order
// recentEdits returns.
std::vector<std::string> countdown(int from, int to) {
    std::vector<std::string> texts;
    for (int n = from; n >= to; --n) texts.push_back(std::to_string(n));
    return texts;
}

}  // namespace

TEST(EditCoordinator, LocksAreExactPathsAndKeepTheirFirstTime) {
    EditCoordinator coordinator(200);
    EXPECT_FALSE(coordinator.lockedSince("notes/A.md").has_value());
    coordinator.lock("notes/A.md");
    const auto first = coordinator.lockedSince("notes/A.md");
    ASSERT_TRUE(first.has_value());
    // Locking a held path again keeps the time of the first lock.
    coordinator.lock("notes/A.md");
    EXPECT_EQ(coordinator.lockedSince("notes/A.md"), first);
    // Paths match byte for byte: a different case or a trailing space is another path.
    EXPECT_FALSE(coordinator.lockedSince("notes/a.md").has_value());
    EXPECT_FALSE(coordinator.lockedSince("notes/A.md ").has_value());

    coordinator.lock("b.md");
    auto paths = coordinator.lockedPaths();
    // Sorted because the test does not depend on the order lockedPaths returns.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"b.md", "notes/A.md"}));

    coordinator.unlock("notes/A.md");  // one unlock releases a lock taken twice
    EXPECT_FALSE(coordinator.lockedSince("notes/A.md").has_value());
    // Unlocking a path that was never locked is accepted and changes nothing.
    coordinator.unlock("never-locked.md");
    EXPECT_EQ(coordinator.lockedPaths(), std::vector<std::string>{"b.md"});
}

TEST(EditCoordinator, JournalKeepsTheNewestWithinTheCap) {
    struct Case {
        std::size_t cap;
        int recorded;
        std::size_t limit;
        std::vector<std::string> expected;
    };
    // With cap 200 and 250 recorded, entries 51 to 250 are kept, and a limit of 100 returns the
    // newest 100, 250 down to 151. A limit of 0 returns nothing, cap 0 keeps nothing, and cap 1
    // keeps only the last entry.
    const Case cases[] = {
        {200, 250, 100, countdown(250, 151)},
        {200, 250, 1000, countdown(250, 51)},
        {200, 201, 1000, countdown(201, 2)},
        {200, 3, 100, countdown(3, 1)},
        {200, 3, 0, {}},
        {0, 5, 100, {}},
        {1, 5, 100, {"5"}},
    };
    for (const Case& c : cases) {
        EditCoordinator coordinator(c.cap);
        for (int n = 1; n <= c.recorded; ++n) coordinator.record(entry(n));
        EXPECT_EQ(afters(coordinator.recentEdits(c.limit)), c.expected) << "cap " << c.cap << ", " << c.recorded << " recorded, limit " << c.limit;
    }
}

TEST(EditCoordinator, JournalKeepsItsTextsWithinTheBudget) {
    struct Sized {
        std::size_t before;
        std::size_t after;
    };
    struct Case {
        const char* name;
        std::size_t cap;
        std::size_t budget;
        std::vector<Sized> recorded;        // entry n+1 is recorded[n]
        std::vector<std::string> expected;  // paths, newest first
    };
    // Each entry costs its before plus after length. Three entries of 40 make 120, over 100, so
    // the oldest goes and 80 remain; 60+40+1 is 101, so entry 1 goes. An entry of 120 is kept
    // alone though over the budget, but every older entry goes.
    const Case cases[] = {
        {"within the budget", 10, 100, {{0, 40}, {0, 40}, {0, 20}}, {"3", "2", "1"}},
        {"oldest goes first", 10, 100, {{0, 40}, {0, 40}, {0, 40}}, {"3", "2"}},
        {"before and after both count", 10, 100, {{30, 30}, {20, 20}, {1, 0}}, {"3", "2"}},
        {"a large entry pushes out all older ones", 10, 100, {{0, 10}, {0, 10}, {60, 60}}, {"3"}},
        {"the newest stays even alone over the budget", 10, 100, {{0, 30}, {0, 150}}, {"2"}},
        {"an oversized entry is pushed out by the next", 10, 100, {{0, 150}, {0, 10}, {0, 10}}, {"3", "2"}},
        {"the count cap still holds", 2, 1000, {{1, 1}, {1, 1}, {1, 1}}, {"3", "2"}},
        {"a cap of 0 keeps nothing", 0, 1000, {{0, 1}}, {}},
    };
    for (const Case& c : cases) {
        // The second argument is the text budget that before and after lengths count against.
        EditCoordinator coordinator(c.cap, c.budget);
        int n = 0;
        for (const Sized& size : c.recorded) {
            ++n;
            // The path is the entry number so the kept list reads directly; "/vault" is the vault
            // root.
            coordinator.record(AgentEdit{UUID::random(), std::to_string(n), std::string(size.before, 'b'), std::string(size.after, 'a'),
                                         "agent", Date{}, false, "/vault"});
        }
        std::vector<std::string> kept;
        for (const AgentEdit& e : coordinator.recentEdits(100)) kept.push_back(e.path);
        EXPECT_EQ(kept, c.expected) << c.name;
    }
}

TEST(EditCoordinator, MarkReviewedAndLookupTakeTheOldestMatch) {
    EditCoordinator coordinator(3);
    AgentEdit first = entry(1);
    AgentEdit twin = entry(2);
    twin.id = first.id;  // a repeated id: only the oldest entry answers
    coordinator.record(first);
    coordinator.record(twin);
    coordinator.record(entry(3));

    // Taken before markReviewed, to show that later changes do not reach lists already returned.
    const auto handedOut = coordinator.recentEdits(10);
    // Marks only entry 1, the oldest holding that id; its twin stays unreviewed.
    coordinator.markReviewed(first.id);
    auto edits = coordinator.recentEdits(10);
    EXPECT_EQ(afters(edits), countdown(3, 1));
    // Index 2 is the oldest entry, since recentEdits lists newest first.
    EXPECT_TRUE(edits[2].reviewed);
    EXPECT_FALSE(edits[1].reviewed);
    EXPECT_FALSE(edits[0].reviewed);
    EXPECT_FALSE(handedOut[2].reviewed);  // lists already handed out are copies
    ASSERT_TRUE(coordinator.edit(first.id).has_value());
    EXPECT_EQ(coordinator.edit(first.id)->after, "1");
    EXPECT_TRUE(coordinator.edit(first.id)->reviewed);

    coordinator.record(entry(4));  // pushes out entry 1; entry 2 now holds the id
    coordinator.record(entry(5));  // pushes out entry 2
    EXPECT_FALSE(coordinator.edit(first.id).has_value());
    coordinator.markReviewed(first.id);  // pushed out: nothing changes
    coordinator.markReviewed(UUID::random());
    // Once both holders of the id are pushed out, no kept entry is marked reviewed.
    for (const AgentEdit& e : coordinator.recentEdits(10)) EXPECT_FALSE(e.reviewed) << *e.after;
}

TEST(EditCoordinator, JSONFormLeavesOutAbsentTexts) {
    const UUID id = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    // 08:00:01.5 on the day; the JSON timestamp shows whole seconds, so the half second is
    // dropped.
    const Date when{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{8} + std::chrono::milliseconds{1500}};
    struct Case {
        const char* name;
        AgentEdit edit;
        const char* expected;
    };
    // The id is written upper-case and the timestamp in UTC. before and after appear only when
    // present, so a created note lacks before, a delete lacks after, and the last case lacks both.
    const Case cases[] = {
        {"write over a file", AgentEdit{id, "a/b.md", "old", "new", "claude", when, false},
         R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","path":"a/b.md","before":"old","after":"new","agentLabel":"claude",
             "timestamp":"2024-05-01T08:00:01Z","reviewed":false})"},
        {"created note", AgentEdit{id, "new.md", std::nullopt, "text", "agent", when, true},
         R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","path":"new.md","after":"text","agentLabel":"agent",
             "timestamp":"2024-05-01T08:00:01Z","reviewed":true})"},
        {"delete", AgentEdit{id, "gone.md", "was", std::nullopt, "agent", when, false},
         R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","path":"gone.md","before":"was","agentLabel":"agent",
             "timestamp":"2024-05-01T08:00:01Z","reviewed":false})"},
        {"delete of unreadable text", AgentEdit{id, "bin.md", std::nullopt, std::nullopt, "agent", when, false},
         R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","path":"bin.md","agentLabel":"agent",
             "timestamp":"2024-05-01T08:00:01Z","reviewed":false})"},
    };
    for (const Case& c : cases) {
        const std::string text = WelmoraRequestContext::encode(nlohmann::json(c.edit));
        // Both sides are parsed, so key order and the whitespace in the expected text do not
        // matter.
        EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(c.expected)) << c.name << ": " << text;
    }
}

TEST(EditCoordinator, LocksOfOneVaultDoNotHoldInAnother) {
    struct Case {
        std::string lockedIn;  // "" locks in every vault
        std::string askedIn;   // "" asks about every vault
        bool locked;
    };
    // A lock without a root holds in every vault, and a question without a root sees a lock in any
    // vault. Only two different roots keep a lock apart.
    const Case cases[] = {
        {"/vaults/A", "/vaults/A", true},  {"/vaults/A", "/vaults/B", false}, {"/vaults/A", "", true},
        {"", "/vaults/B", true},           {"", "", true},
    };
    for (const Case& c : cases) {
        EditCoordinator coordinator(200);
        coordinator.lock("a.md", c.lockedIn);
        EXPECT_EQ(coordinator.lockedSince("a.md", c.askedIn).has_value(), c.locked)
            << "locked in '" << c.lockedIn << "', asked in '" << c.askedIn << "'";
        // A lock on a.md never answers for another path.
        EXPECT_FALSE(coordinator.lockedSince("b.md", c.askedIn).has_value());
    }

    EditCoordinator coordinator(200);
    coordinator.lock("a.md", "/vaults/A");
    coordinator.lock("a.md", "/vaults/B");
    // The same path locked in two vaults is listed once.
    EXPECT_EQ(coordinator.lockedPaths(), std::vector<std::string>{"a.md"});
    coordinator.unlock("a.md", "/vaults/A");  // only A's lock goes
    EXPECT_FALSE(coordinator.lockedSince("a.md", "/vaults/A").has_value());
    EXPECT_TRUE(coordinator.lockedSince("a.md", "/vaults/B").has_value());
    coordinator.unlock("a.md");  // a lock of another vault is not a lock without a root
    EXPECT_TRUE(coordinator.lockedSince("a.md", "/vaults/B").has_value());
}

TEST(EditCoordinator, JournalOfOneVaultIsNewestFirstWithinTheLimit) {
    EditCoordinator coordinator(200);
    // Even entries go to /vaults/A, odd ones to /vaults/B.
    for (int n = 1; n <= 6; ++n) {
        AgentEdit e = entry(n);
        e.vaultRoot = n % 2 == 0 ? "/vaults/A" : "/vaults/B";
        coordinator.record(e);
    }
    EXPECT_EQ(afters(coordinator.recentEdits(10, "/vaults/A")), (std::vector<std::string>{"6", "4", "2"}));
    // The limit applies after the vault filter: of B's entries 5, 3 and 1, the newest two are
    // returned.
    EXPECT_EQ(afters(coordinator.recentEdits(2, "/vaults/B")), (std::vector<std::string>{"5", "3"}));
    EXPECT_TRUE(coordinator.recentEdits(10, "/vaults/C").empty());
    // Without a root, entries of every vault are returned.
    EXPECT_EQ(coordinator.recentEdits(10).size(), 6u);
}
