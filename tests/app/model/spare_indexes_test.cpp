// The hand-off of a set's note list and indexes between their readers and the indexer: a spare is
// taken only once every lease of it went, a weak reader never reaches it after that, and what
// comes back unwanted is freed where its last lease went, or, handed back, where the indexer says.
// These tests also run under ThreadSanitizer (make test), which sees a read of a spare that races
// with the indexer's write.
#include "app/model/spare_indexes.hpp"

#include "support/temp_dir.hpp"

#include "kit/vault/link_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace welmora;
using Clock = std::chrono::steady_clock;

// Whether, and on which thread, an object was freed.
struct Freed {
    std::thread::id on;
    std::atomic<bool> done = false;
};

template <typename T, typename... Args>
std::shared_ptr<T> owned(Freed& freed, Args&&... args) {
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [&freed](T* object) {
        freed.on = std::this_thread::get_id();
        freed.done = true;
        delete object;
    });
}

// Lets go of `leases` on a thread of its own; answers that thread's id.
template <typename... Leases>
std::thread::id letGoElsewhere(Leases&... leases) {
    std::thread::id id;
    std::thread([&] {
        id = std::this_thread::get_id();
        (leases.reset(), ...);
    }).join();
    return id;
}

std::vector<std::string> tagCounts(const TagIndex& tags) {
    std::vector<std::string> counts;
    for (const TagCount& count : tags.tagCounts()) counts.push_back(count.tag + "=" + std::to_string(count.count));
    return counts;
}

TEST(SpareIndexes, ASpareIsTakenOnlyOnceItsLastLeaseWentAndNoWeakReaderReachesItAfter) {
    SpareIndexes spares;
    Freed linksFreed;
    std::shared_ptr<LinkIndex> links = spares.lend(owned<LinkIndex>(linksFreed));
    std::shared_ptr<TagIndex> tags = spares.lend(std::make_shared<TagIndex>());
    const LinkIndex* object = links.get();
    const std::weak_ptr<const LinkIndex> weak = links;
    std::shared_ptr<const LinkIndex> reader = links;
    spares.expectIndexes(links, tags, nullptr);
    links.reset();
    tags.reset();

    EXPECT_TRUE(spares.hasIndexes());
    EXPECT_FALSE(spares.takeIndexes(Clock::now())) << "taken while a reader holds it";
    EXPECT_NE(weak.lock(), nullptr);
    reader.reset();
    EXPECT_EQ(weak.lock(), nullptr) << "a weak reader reaches a spare come back";
    std::optional<SpareIndexes::Indexes> taken = spares.takeIndexes(Clock::now());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->links.get(), object);
    EXPECT_FALSE(spares.hasIndexes());
    EXPECT_FALSE(linksFreed.done);
    // Taken, it is the taker's alone: it goes with it.
    taken.reset();
    EXPECT_TRUE(linksFreed.done);

    // A lease of another hand-off is never wanted here.
    SpareIndexes other;
    std::shared_ptr<LinkIndex> foreignLinks = other.lend(std::make_shared<LinkIndex>());
    std::shared_ptr<TagIndex> foreignTags = other.lend(std::make_shared<TagIndex>());
    spares.expectIndexes(foreignLinks, foreignTags, nullptr);
    EXPECT_FALSE(spares.hasIndexes());
}

TEST(SpareIndexes, ASpareStillHeldStaysWantedUntilANewerOneReplacesIt) {
    const welmora::testing::TempDir folder;
    folder.write("Note.md", "# Note\n");
    SpareIndexes spares;
    std::shared_ptr<Vault> first = spares.lend(std::make_shared<Vault>(folder.path()));
    const Vault* firstObject = first.get();
    std::shared_ptr<const Vault> reader = first;
    spares.expectVault(first, nullptr);
    first.reset();
    EXPECT_FALSE(spares.takeVault(Clock::now() + std::chrono::milliseconds(20)));
    reader.reset();
    std::optional<SpareIndexes::NoteList> taken = spares.takeVault(Clock::now());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->vault.get(), firstObject);
    spares.keepVault(std::move(*taken));
    EXPECT_TRUE(spares.hasVault());

    // Replaced while out: freed where its last lease goes, and the newer one is the spare.
    Freed secondFreed;
    std::shared_ptr<Vault> second = spares.lend(owned<Vault>(secondFreed, folder.path()));
    spares.expectVault(second, nullptr);
    std::shared_ptr<Vault> third = spares.lend(std::make_shared<Vault>(folder.path()));
    const Vault* thirdObject = third.get();
    spares.expectVault(third, nullptr);
    const std::thread::id elsewhere = letGoElsewhere(second);
    EXPECT_TRUE(secondFreed.done);
    EXPECT_EQ(secondFreed.on, elsewhere);
    EXPECT_FALSE(spares.takeVault(Clock::now()));
    third.reset();
    taken = spares.takeVault(Clock::now());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->vault.get(), thirdObject);
}

TEST(SpareIndexes, WhatComesBackUnwantedDuringAHandBackIsFreedOnlyWhenAsked) {
    const welmora::testing::TempDir folder;
    folder.write("Note.md", "# Note\n");
    SpareIndexes spares;
    Freed vaultFreed;
    std::shared_ptr<Vault> vault = spares.lend(owned<Vault>(vaultFreed, folder.path()));
    spares.expectVault(vault, nullptr);
    spares.clear();  // a whole reading: that note list is of no use any more
    std::shared_ptr<LinkIndex> links = spares.lend(std::make_shared<LinkIndex>());
    std::shared_ptr<TagIndex> tags = spares.lend(std::make_shared<TagIndex>());
    spares.expectIndexes(links, tags, nullptr);

    EXPECT_TRUE(spares.handBack(std::move(vault), std::move(links), std::move(tags)));
    EXPECT_FALSE(vaultFreed.done) << "the hand-back freed what came back unwanted";
    EXPECT_TRUE(spares.takeIndexes(Clock::now())) << "what is wanted came back";
    std::thread::id worker;
    std::thread([&] {
        worker = std::this_thread::get_id();
        spares.freeReturned();
    }).join();
    EXPECT_TRUE(vaultFreed.done);
    EXPECT_EQ(vaultFreed.on, worker);

    // Nothing unwanted: nothing waits.
    links = spares.lend(std::make_shared<LinkIndex>());
    tags = spares.lend(std::make_shared<TagIndex>());
    spares.expectIndexes(links, tags, nullptr);
    EXPECT_FALSE(spares.handBack(nullptr, std::move(links), std::move(tags)));
    EXPECT_TRUE(spares.takeIndexes(Clock::now()));
}

// Readers on threads of their own hold each round's indexes, some by leases, one only weakly,
// taking them up again and again; the indexer waits for them, takes the spare and writes it. No
// reader ever reads a spare being written (ThreadSanitizer sees it if one does), nor finds
// anything but what was lent.
TEST(SpareIndexes, NoReaderEverReadsTheSpareTheIndexerWrites) {
    const welmora::testing::TempDir folder;
    folder.write("One.md", "# One\n");
    folder.write("Two.md", "# Two\n");
    const Vault vault(folder.path());
    SpareIndexes spares;
    std::atomic<int> wrong = 0;
    for (int round = 0; round < 40; ++round) {
        auto tagsNow = std::make_shared<TagIndex>();
        tagsNow->rebuild(vault.notes(), {{"round" + std::to_string(round)}, {"shared"}});
        const std::vector<std::string> lent = tagCounts(*tagsNow);
        std::shared_ptr<TagIndex> tags = spares.lend(std::move(tagsNow));
        std::shared_ptr<LinkIndex> links = spares.lend(std::make_shared<LinkIndex>());
        spares.expectIndexes(links, tags, nullptr);
        const auto read = [&](const TagIndex& index) {
            if (tagCounts(index) != lent) ++wrong;
        };
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r) {
            readers.emplace_back([&read, lease = std::shared_ptr<const TagIndex>(tags)]() mutable {
                for (int i = 0; i < 20; ++i) read(*lease);
                lease.reset();
            });
        }
        readers.emplace_back([&read, weak = std::weak_ptr<const TagIndex>(tags)] {
            while (std::shared_ptr<const TagIndex> lease = weak.lock()) read(*lease);
        });
        tags.reset();
        links.reset();
        std::optional<SpareIndexes::Indexes> spare = spares.takeIndexes(Clock::now() + std::chrono::seconds(30));
        ASSERT_TRUE(spare) << "round " << round;
        spare->tags->rebuild(vault.notes(), {{"written"}, {"written"}});
        EXPECT_EQ(tagCounts(*spare->tags), std::vector<std::string>{"written=2"});
        for (std::thread& reader : readers) reader.join();
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
