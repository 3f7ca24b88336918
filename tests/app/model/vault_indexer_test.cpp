// The vault's indexer on its own: the sets it makes for each change, who hears of them and in which
// order, what a set held by a reader does while later ones are made, and that the indexes a
// change replaced are what the change after next is made on once nothing reads them.
#include "app/model/vault_indexer.hpp"

#include "support/fine_clock.hpp"
#include "support/temp_dir.hpp"

#include "kit/vault/index_cache.hpp"
#include "kit/vault/link_index.hpp"
#include "kit/vault/search_index.hpp"
#include "kit/vault/tag_index.hpp"
#include "kit/vault/vault.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace welmora;
using welmora::testing::TempDir;
using Reading = VaultReading;

// The texts of a note's backlinks ("source|text"), as a set answers them.
std::vector<std::string> backlinksOf(const IndexSet& set, const std::string& path) {
    std::vector<std::string> texts;
    for (const Backlink& link : set.links->backlinks(*set.vault->note(path))) texts.push_back(link.source.relativePath + "|" + link.displayText);
    return texts;
}

std::vector<std::string> notesOf(const IndexSet& set) {
    std::vector<std::string> paths;
    for (const Note& note : set.vault->notes()) paths.push_back(note.relativePath);
    return paths;
}

class VaultIndexerTest : public ::testing::Test {
protected:
    void SetUp() override {
        vault.write("Lion.md", "# Lion\n\nSee [[Zebra|the zebra]] #savanna\n");
        vault.write("Zebra.md", "# Zebra\n\nStripes #savanna\n");
        vault.write("Hyena.md", "# Hyena\n\nBack to [[Lion]]\n");
    }

    // The indexer of the vault as an opening hands it over: the reading it starts from is let go
    // of once the indexer has it, as the session lets go of the sets it showed.
    void open(std::unique_ptr<IndexCache> cache = nullptr) {
        Reading opened;
        opened.build(vault.path(), cache.get());
        indexer = std::make_unique<VaultIndexer>(opened, std::move(cache), [this](std::shared_ptr<Reading> reading) {
            made.push_back({reading->sequence, reading->requested});
        });
    }

    // Writes Lion.md linking Zebra with `linkText`, and brings the indexes up to date for it;
    // `settled`: once its stamp may be kept (see FineClock).
    void writeLion(const std::string& linkText, bool settled = false) {
        vault.write("Lion.md", "# Lion\n\nSee [[Zebra|" + linkText + "]] #savanna\n");
        if (settled) welmora::testing::letTheClockTick();
        indexer->update({"Lion.md"});
    }

    const welmora::testing::FineClock fine;
    TempDir vault;
    std::unique_ptr<VaultIndexer> indexer;
    struct Told {
        std::uint64_t sequence;
        bool requested;
        friend bool operator==(const Told&, const Told&) = default;
    };
    std::vector<Told> made;
};

TEST_F(VaultIndexerTest, EverySetMadeIsToldInOrderToItsFollowersAndTheSession) {
    open();
    std::vector<std::uint64_t> followed;
    auto [number, start] = indexer->follow([&](const IndexSet& set) { followed.push_back(set.sequence); });
    EXPECT_EQ(start.sequence, 0u);
    EXPECT_EQ(backlinksOf(start, "Zebra.md"), std::vector<std::string>{"Lion.md|the zebra"});

    // A change of the service and a reload of the session: each a new set, told to both.
    writeLion("stripes");
    vault.write("Giraffe.md", "# Giraffe\n\nTall, like [[Zebra]]\n");
    indexer->refresh({"Giraffe.md"}, false);
    EXPECT_EQ(followed, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(made, (std::vector<Told>{{1, false}, {2, true}}));
    const IndexSet newest = indexer->indexes();
    EXPECT_EQ(newest.sequence, 2u);
    EXPECT_EQ(notesOf(newest), (std::vector<std::string>{"Giraffe.md", "Hyena.md", "Lion.md", "Zebra.md"}));
    EXPECT_EQ(backlinksOf(newest, "Zebra.md"), (std::vector<std::string>{"Giraffe.md|Zebra", "Lion.md|stripes"}));

    // Nothing changed: a service's change makes nothing and tells no one; the session's reload
    // still hears back, as a reading of its own, and the followers keep the set they have.
    indexer->update({"Nowhere.md"});
    indexer->refresh({"Nowhere.md"}, false);
    EXPECT_EQ(followed, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(made, (std::vector<Told>{{1, false}, {2, true}, {3, true}}));
    EXPECT_EQ(indexer->indexes().sequence, 2u);

    // A whole reading is a set like any other; a follower that left hears of none.
    indexer->rebuild();
    indexer->unfollow(number);
    writeLion("again");
    EXPECT_EQ(followed, (std::vector<std::uint64_t>{1, 2, 4}));
    EXPECT_EQ(made, (std::vector<Told>{{1, false}, {2, true}, {3, true}, {4, false}, {5, false}}));
    EXPECT_EQ(backlinksOf(indexer->indexes(), "Zebra.md"), (std::vector<std::string>{"Giraffe.md|Zebra", "Lion.md|again"}));
}

TEST_F(VaultIndexerTest, ASetHeldThroughLaterChangesAnswersAsWhenItWasMade) {
    open();
    indexer->prepareSpare();
    const IndexSet held = indexer->indexes();
    for (const char* text : {"one", "two", "three"}) writeLion(text);
    vault.write("Okapi.md", "# Okapi\n\nKin of [[Zebra]]\n");
    indexer->update({"Okapi.md"});
    EXPECT_EQ(backlinksOf(held, "Zebra.md"), std::vector<std::string>{"Lion.md|the zebra"});
    EXPECT_EQ(notesOf(held), (std::vector<std::string>{"Hyena.md", "Lion.md", "Zebra.md"}));
    EXPECT_EQ(held.tags->notes("savanna").size(), 2u);
    EXPECT_EQ(backlinksOf(indexer->indexes(), "Zebra.md"), (std::vector<std::string>{"Lion.md|three", "Okapi.md|Zebra"}));
}

TEST_F(VaultIndexerTest, TheIndexesAChangeReplacedAreWhatTheChangeAfterNextIsMadeOn) {
    open();
    IndexSet first = indexer->indexes();
    const void* firstLinks = first.links.get();
    const void* firstTags = first.tags.get();
    const void* firstVault = first.vault.get();
    first = {};
    // Two changes of the note list: the second is made on the note list and the indexes the
    // first replaced, brought up to date, rather than on copies.
    vault.write("Okapi.md", "# Okapi\n\nKin of [[Zebra]] #forest\n");
    indexer->update({"Okapi.md"});
    vault.write("Giraffe.md", "# Giraffe\n\nTall, like [[Okapi]]\n");
    indexer->update({"Giraffe.md"});
    const IndexSet newest = indexer->indexes();
    EXPECT_EQ(newest.links.get(), firstLinks);
    EXPECT_EQ(newest.tags.get(), firstTags);
    EXPECT_EQ(newest.vault.get(), firstVault);
    EXPECT_EQ(notesOf(newest), (std::vector<std::string>{"Giraffe.md", "Hyena.md", "Lion.md", "Okapi.md", "Zebra.md"}));
    EXPECT_EQ(backlinksOf(newest, "Okapi.md"), std::vector<std::string>{"Giraffe.md|Okapi"});
    EXPECT_EQ(backlinksOf(newest, "Zebra.md"), (std::vector<std::string>{"Lion.md|the zebra", "Okapi.md|Zebra"}));
    EXPECT_EQ(newest.tags->notes("forest").size(), 1u);
}

// A reader that holds a set only weakly (a search waiting its turn) takes it up again only while
// some reader still holds it: once the indexer has it back as its spare and writes it, the weak
// reference finds nothing, never the indexes being written.
TEST_F(VaultIndexerTest, AWeakReaderNeverFindsTheIndexesAChangeIsWriting) {
    open();
    indexer->prepareSpare();
    std::weak_ptr<const LinkIndex> weakLinks;
    std::shared_ptr<const Vault> firstVault;
    {
        const IndexSet first = indexer->indexes();
        weakLinks = first.links;
        firstVault = first.vault;
    }
    const Note zebra = *firstVault->note("Zebra.md");
    std::atomic<bool> done = false;
    std::atomic<int> differed = 0;
    std::thread reader([&] {
        while (!done) {
            if (std::shared_ptr<const LinkIndex> links = weakLinks.lock()) {
                const std::vector<Backlink> found = links->backlinks(zebra);
                if (found.size() != 1 || found[0].displayText != "the zebra") ++differed;
            }
            // A search waiting its turn takes the indexes up now and then, not all the time.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    for (int i = 0; i < 8; ++i) writeLion("change " + std::to_string(i));
    done = true;
    reader.join();
    EXPECT_EQ(differed, 0) << "a weak reader found the replaced indexes after a change had written them";
    EXPECT_TRUE(weakLinks.expired()) << "the replaced indexes are still reachable by a weak reader";
    EXPECT_EQ(backlinksOf(indexer->indexes(), "Zebra.md"), std::vector<std::string>{"Lion.md|change 7"});
}

TEST_F(VaultIndexerTest, WhatIsKeptIsTheNewestSetAndAQuickEndNamesOnlyWhatChanged) {
    const TempDir folder;
    const auto cacheIn = [&] { return std::make_unique<IndexCache>(folder.path() / "cache"); };
    welmora::testing::letTheClockTick();
    open(cacheIn());
    ASSERT_EQ(indexer->cacheFolder(), folder.path() / "cache");
    indexer->keep();
    writeLion("kept whole", true);
    indexer->keep();

    // A new opening reads nothing and answers the newest set.
    const auto reopen = [&] {
        indexer.reset();
        welmora::testing::letTheClockTick();
        auto opened = std::make_unique<Reading>();
        opened->build(vault.path(), cacheIn().get());
        return opened;
    };
    {
        const std::unique_ptr<Reading> opened = reopen();
        EXPECT_TRUE(opened->fromCache);
        EXPECT_EQ(opened->notesRead, 0u);
        EXPECT_EQ(opened->links->backlinks(*opened->vault->note("Zebra.md")).at(0).displayText, "kept whole");
    }

    // A quick end after one change names that note alone, which the next opening reads again.
    open(cacheIn());
    writeLion("kept quickly", true);
    indexer->keepChanges();
    const std::unique_ptr<Reading> opened = reopen();
    EXPECT_TRUE(opened->fromCache);
    EXPECT_EQ(opened->notesRead, 1u);
    EXPECT_EQ(opened->links->backlinks(*opened->vault->note("Zebra.md")).at(0).displayText, "kept quickly");
}

}  // namespace
