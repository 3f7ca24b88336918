// The model's local server and the agent edits it journals, over real vault folders, the real
// server on a free loopback port and real HTTP requests.
#include "service_fixture.hpp"

#include "server/api_keys.hpp"
#include "server/vault_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace welmora::testing {
namespace {

namespace fs = std::filesystem;

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = freeLoopbackPort();
        f.secrets = std::make_shared<MemorySecretStore>();  // no key stored yet
        f.createWithPort(port);
        a.write("a.md", "one\n");
        b.write("a.md", "bee\n");
        b.write("b.md", "b\n");
    }
    AppModel& m() { return *f.model; }

    // The vault folder the server reports, or the status of a failed request.
    std::string servedRoot(const std::string& token) {
        auto client = f.client();
        auto res = client.Get("/api/v1/vault", f.bearer(token));
        if (!res) return "no answer";
        if (res->status != 200) return std::to_string(res->status);
        return nlohmann::json::parse(res->body).at("root").get<std::string>();
    }
    int put(const std::string& path, const std::string& content, const std::string& mode) {
        auto client = f.client();
        nlohmann::json body = {{"content", content}, {"mode", mode}};
        auto res = client.Put("/api/v1/notes/" + path, f.bearer(), body.dump(), "application/json");
        return res ? res->status : -1;
    }
    static std::string root(const TempDir& dir) { return VaultService::standardRoot(dir.path()).native(); }

    ServiceFixture f;
    TempDir a;
    TempDir b;
    int port = 0;
};

TEST_F(ServerTest, EachOpeningRestartsTheOneServerOverTheNewVault) {
    EXPECT_FALSE(m().server().serverRunning());
    EXPECT_FALSE(m().server().serverURL());
    ASSERT_TRUE(f.openAndSettle(a.path()));
    EXPECT_TRUE(m().server().serverRunning());
    EXPECT_EQ(m().server().serverURL(), "http://127.0.0.1:" + std::to_string(port));
    const std::string token = m().server().agentKey().token();
    EXPECT_EQ(servedRoot(token), root(a));

    ASSERT_TRUE(f.openAndSettle(b.path()));
    EXPECT_EQ(m().server().serverURL(), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(servedRoot(token), root(b));
}

// The local server reads the indexes the window shows: it reads no vault of its own, neither when
// the vault opens nor at the window's first note operation. An agent's writes reach the window's
// lists at once, and the window's own changes the agent's answers, while both write at the same
// time.
// A reading of the vault reaches the main thread while the worker is busy, and an update waits
// on the worker meanwhile: the indexes that reading replaced are the spare that update is made
// on, not a copy (the main thread does not keep them behind the update on the worker).
TEST_F(ServerTest, AnUpdateQueuedBehindAReadingIsMadeOnTheSpare) {
    for (int i = 0; i < 20; ++i) a.write("n" + std::to_string(i) + ".md", "# N\n\n[[hub]] #shared\n");
    a.write("hub.md", "# Hub\n");
    ASSERT_TRUE(f.openAndSettle(a.path()));
    m().server().setShowKeySheet(false);
    const LinkIndex* first = m().session().links().get();

    // A job of the service makes a note (its reading goes to the main thread), then keeps the
    // worker until released.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> written = false;
    m().server().runService([&written, released](VaultService* service) -> std::function<void()> {
        if (service) service->writeNote("made.md", "# Made\n", WriteMode::create, VaultService::kUsersOwnChange);
        written = true;
        released.wait();
        return {};
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!written && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(written);
    // An outside change is asked to be looked at: its update waits on the worker behind the job.
    a.write("n0.md", "# N\n\nno link now #shared\n");
    m().session().refresh({"n0.md"});
    // The main thread shows the note made, replacing the first indexes.
    ASSERT_TRUE(f.until([&] { return m().vault()->note("made.md") != nullptr; }));
    ASSERT_NE(m().session().links().get(), first);
    release.set_value();
    // The update shows; it was made on the first indexes.
    ASSERT_TRUE(f.until([&] { return m().session().links()->backlinks(*m().vault()->note("hub.md")).size() == 19; }));
    EXPECT_EQ(m().session().links().get(), first);
    ASSERT_TRUE(f.settle());
}

TEST_F(ServerTest, TheServerAndTheWindowShareOneReadingOfTheVault) {
    for (int i = 0; i < 40; ++i) a.write("n/n" + std::to_string(i) + ".md", "# N\n\n[[hub]] #shared\n");
    a.write("hub.md", "# Hub\n");
    ASSERT_TRUE(f.openAndSettle(a.path()));
    m().server().setShowKeySheet(false);
    auto serviceReading = [&] {
        std::optional<std::pair<bool, std::size_t>> seen;
        m().server().runService([&](VaultService* service) -> std::function<void()> {
            if (service) seen = std::pair{service->indexed(), service->lastReading().notesRead};
            return {};
        });
        EXPECT_TRUE(f.settle());
        return seen;
    };
    EXPECT_EQ(serviceReading(), (std::optional<std::pair<bool, std::size_t>>{{true, 0}}));

    // The window's first note operation: the server reads no vault for it.
    m().notes().newNote("Made", "");
    ASSERT_TRUE(f.until([&] { return m().selectedNote() && m().selectedNote()->relativePath == "Made.md"; }));
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(serviceReading(), (std::optional<std::pair<bool, std::size_t>>{{true, 0}}));

    // An agent writes notes linking to the hub while the window saves the hub, again and again.
    std::atomic<bool> agentDone = false;
    std::atomic<int> written = 0;
    std::thread agent([&] {
        for (int i = 0; i < 20; ++i) {
            const int status = put("agent/a" + std::to_string(i) + ".md", "# A\n\n[[hub]] #shared\n", "create");
            written += status / 100 == 2;
        }
        agentDone = true;
    });
    for (int i = 0; !agentDone || i < 5; ++i) {
        m().editing().selectByPath("hub.md");
        EXPECT_TRUE(m().editing().save("# Hub\n\nsaved " + std::to_string(i) + " [[n/n1]]\n"));
        f.main.runUntil([] { return false; }, std::chrono::milliseconds(20));
    }
    agent.join();
    EXPECT_EQ(written, 20);
    ASSERT_TRUE(f.settle());
    ASSERT_TRUE(f.idle());

    // Both answer alike, and as the files are.
    const Note hub = *m().vault()->note("hub.md");
    EXPECT_EQ(m().session().links()->backlinks(hub).size(), 60u);
    auto client = f.client();
    auto backlinks = client.Get("/api/v1/backlinks/hub.md", f.bearer());
    ASSERT_TRUE(backlinks && backlinks->status == 200);
    EXPECT_EQ(nlohmann::json::parse(backlinks->body).at("items").size(), 60u);
    auto made = client.Get("/api/v1/notes/Made.md", f.bearer());
    ASSERT_TRUE(made && made->status == 200);
    auto search = client.Get("/api/v1/search?q=saved", f.bearer());
    ASSERT_TRUE(search && search->status == 200);
    const auto hits = nlohmann::json::parse(search->body).at("items");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].at("path"), "hub.md");
    EXPECT_EQ(m().vault()->notes().size(), 63u);  // a.md of every test, 40, the hub, Made and the agent's 20
    auto vault = client.Get("/api/v1/vault", f.bearer());
    ASSERT_TRUE(vault && vault->status == 200);
    EXPECT_EQ(nlohmann::json::parse(vault->body).at("noteCount"), 63);
    EXPECT_EQ(serviceReading(), (std::optional<std::pair<bool, std::size_t>>{{true, 0}}));
}

TEST_F(ServerTest, TheKeySheetIsAskedForOncePerNewKey) {
    EXPECT_TRUE(m().server().agentKey().isNewlyGenerated());
    EXPECT_FALSE(m().server().showKeySheet()) << "nothing is asked before a vault opens";
    ASSERT_TRUE(f.openAndSettle(a.path()));
    EXPECT_TRUE(m().server().showKeySheet());
    m().server().setShowKeySheet(false);
    ASSERT_TRUE(f.openAndSettle(b.path()));
    EXPECT_FALSE(m().server().showKeySheet()) << "the same key is not shown again at the next opening";

    // The next start finds the stored key: nothing new to show.
    f.createWithPort(port);
    EXPECT_FALSE(m().server().agentKey().isNewlyGenerated());
    ASSERT_TRUE(f.openAndSettle(a.path()));
    EXPECT_FALSE(m().server().showKeySheet());
}

// A view that observes the server alone hears its changes once the model's operation ends, so
// what it shows goes with the rest of the window: the new key's sheet with the opened vault and
// onboarding over, and each change once.
TEST_F(ServerTest, TheServersObserversHearItsChangesWhenTheModelsOperationEnds) {
    using Change = AgentServerStore::Change;
    ASSERT_TRUE(m().showOnboarding());
    std::vector<Change> heard;
    std::optional<bool> onboardingWhenAsked;
    std::optional<std::string> selectionWhenAsked;
    Subscription subscription = m().server().observe([&](Change change) {
        heard.push_back(change);
        if (change != Change::keySheet) return;
        onboardingWhenAsked = m().showOnboarding();
        if (m().selectedNote()) selectionWhenAsked = m().selectedNote()->relativePath;
    });

    ASSERT_TRUE(f.openAndSettle(a.path()));
    EXPECT_EQ(heard, (std::vector<Change>{Change::keySheet, Change::server}));
    EXPECT_EQ(onboardingWhenAsked, false) << "the key sheet was asked for before the opening ended";
    EXPECT_EQ(selectionWhenAsked, "a.md");

    heard.clear();
    m().server().setShowKeySheet(false);
    m().server().rotateAPIKey();
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(heard, (std::vector<Change>{Change::keySheet, Change::agentKey, Change::keySheet}))
        << "the dismissal, then the new key and its sheet together; the server's address stays";
}

TEST_F(ServerTest, RotatingTheKeyRestartsTheServerWithTheNewKeyOnly) {
    ASSERT_TRUE(f.openAndSettle(a.path()));
    m().server().setShowKeySheet(false);
    const std::string old = m().server().agentKey().token();
    m().server().rotateAPIKey();
    EXPECT_TRUE(m().server().showKeySheet());
    ASSERT_TRUE(f.settle());
    const std::string fresh = m().server().agentKey().token();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(servedRoot(old), "401");
    EXPECT_EQ(servedRoot(fresh), root(a));
    // The keyring stores it in the background.
    EXPECT_TRUE(f.eventually([&] { return f.secrets->load(std::string(APIKeyManager::account)) == fresh; }));
}

TEST_F(ServerTest, RotatingWithoutAVaultStartsNothing) {
    m().server().rotateAPIKey();
    EXPECT_TRUE(m().server().showKeySheet());
    EXPECT_FALSE(m().isServiceBusy());
    ASSERT_TRUE(f.settle());
    EXPECT_FALSE(m().server().serverRunning());
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(10);
    EXPECT_FALSE(client.Get("/health")) << "nothing listens";

    // The next opening starts the server with the rotated key, and asks for no sheet again.
    m().server().setShowKeySheet(false);
    ASSERT_TRUE(f.openAndSettle(a.path()));
    EXPECT_FALSE(m().server().showKeySheet());
    EXPECT_EQ(servedRoot(m().server().agentKey().token()), root(a));
}

TEST_F(ServerTest, APortThatCannotBeBoundLeavesTheServerStopped) {
    auto blocker = std::make_unique<LocalServer>();
    f.createWithPort(blocker->port());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(f.openAndSettle(a.path()));
    EXPECT_FALSE(m().server().serverRunning());
    EXPECT_FALSE(m().server().serverURL());
    ASSERT_TRUE(f.openAndSettle(b.path()));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    std::size_t reports = 0;
    for (std::size_t at = errors.find("local server"); at != std::string::npos; at = errors.find("local server", at + 1)) ++reports;
    EXPECT_EQ(reports, 1u) << errors;
    EXPECT_FALSE(m().server().serverRunning());

    // Once the port is free, the next opening starts the server and says so.
    blocker.reset();
    ASSERT_TRUE(f.openAndSettle(a.path()));
    EXPECT_TRUE(m().server().serverRunning());
    EXPECT_TRUE(m().server().serverURL());
    EXPECT_EQ(servedRoot(m().server().agentKey().token()), root(a));
}

TEST_F(ServerTest, AnAgentEditIsListedRevertedAndReviewed) {
    ASSERT_TRUE(f.openAndSettle(a.path()));
    EXPECT_TRUE(m().server().agentEdits().empty());
    ASSERT_EQ(put("a.md", "two\n", "append"), 200);
    ASSERT_EQ(put("c.md", "new\n", "create"), 200);
    // The watcher sees the changes and the reload fetches the journal.
    ASSERT_TRUE(f.until([&] { return m().server().agentEdits().size() == 2; }));
    ASSERT_TRUE(f.settle());
    const AgentEdit appended = m().server().agentEdits().at(1);
    EXPECT_EQ(m().server().agentEdits().at(0).path, "c.md") << "newest first";
    EXPECT_EQ(appended.path, "a.md");
    EXPECT_EQ(appended.before, "one\n");
    EXPECT_EQ(appended.after, "one\ntwo\n");
    EXPECT_EQ(appended.agentLabel, "default");
    EXPECT_FALSE(appended.reviewed);

    m().server().revert(appended);
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(a.read("a.md"), "one\n");
    EXPECT_TRUE(m().server().agentEdits().at(1).reviewed);
    EXPECT_FALSE(m().server().agentEdits().at(0).reviewed);

    m().server().markReviewed(m().server().agentEdits().at(0));
    ASSERT_TRUE(f.settle());
    EXPECT_TRUE(m().server().agentEdits().at(0).reviewed);
    EXPECT_TRUE(fs::exists(a / "c.md")) << "reviewing changes no file";
}

TEST_F(ServerTest, TheListHoldsTheNewestHundred) {
    ASSERT_TRUE(f.openAndSettle(a.path()));
    auto client = f.client();
    for (int n = 0; n < 105; ++n) {
        nlohmann::json body = {{"content", "x"}, {"mode", "create"}};
        auto res = client.Put("/api/v1/notes/n" + std::to_string(n) + ".md", f.bearer(), body.dump(), "application/json");
        ASSERT_TRUE(res && res->status == 200) << n;
    }
    m().refreshAgentEdits();
    ASSERT_TRUE(f.settle());
    ASSERT_EQ(m().server().agentEdits().size(), 100u);
    EXPECT_EQ(m().server().agentEdits().front().path, "n104.md");
    EXPECT_EQ(m().server().agentEdits().back().path, "n5.md");
}

TEST_F(ServerTest, TheEditorsFocusRefusesAgentWritesOfItsNoteOnly) {
    ASSERT_TRUE(f.openAndSettle(a.path()));
    const Note note = f.note("a.md");
    m().editing().onEditorFocus(note);
    EXPECT_EQ(put("a.md", "agent\n", "overwrite"), 409);
    {
        auto client = f.client();
        nlohmann::json body = {{"content", "agent\n"}, {"mode", "overwrite"}};
        auto res = client.Put("/api/v1/notes/a.md", f.bearer(), body.dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(nlohmann::json::parse(res->body).at("reason"), "user_editing");
    }
    m().editing().onEditorBlur(note);
    EXPECT_EQ(put("a.md", "agent\n", "overwrite"), 200);
    EXPECT_EQ(a.read("a.md"), "agent\n");
}

// Switching to the reader hides the editor: agents may write its note again at once, without the
// editor being shown and left again.
TEST_F(ServerTest, TheReaderLetsAgentsWriteTheNoteAgain) {
    ASSERT_TRUE(f.openAndSettle(a.path()));
    const Note note = f.note("a.md");
    m().editing().onEditorFocus(note);
    EXPECT_EQ(put("a.md", "agent\n", "overwrite"), 409);
    m().editing().setReadingPreview(true);
    EXPECT_EQ(put("a.md", "agent\n", "overwrite"), 200);
    EXPECT_EQ(a.read("a.md"), "agent\n");
}

TEST_F(ServerTest, LocksAndJournalEntriesBelongToTheirVault) {
    ASSERT_TRUE(f.openAndSettle(a.path()));
    ASSERT_EQ(put("a.md", "agent in A\n", "overwrite"), 200);
    ASSERT_TRUE(f.until([&] { return m().server().agentEdits().size() == 1; }));
    const AgentEdit inA = m().server().agentEdits().front();

    ASSERT_TRUE(f.openAndSettle(b.path()));
    m().refreshAgentEdits();
    ASSERT_TRUE(f.settle());
    EXPECT_TRUE(m().server().agentEdits().empty()) << "only the open vault's entries are listed";

    // A's entry is not applied to B: neither file changes, and the entry stays unreviewed.
    m().server().revert(inA);
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(a.read("a.md"), "agent in A\n");
    EXPECT_EQ(b.read("a.md"), "bee\n");
    EXPECT_FALSE(m().server().coordinator()->edit(inA.id)->reviewed);
    EXPECT_TRUE(m().server().agentEdits().empty());

    // The editor's lock is B's: the same path in A is free, and a lock left in A does not
    // block B.
    m().editing().onEditorFocus(f.note("a.md"));
    EXPECT_TRUE(m().server().coordinator()->lockedSince("a.md", root(b)));
    EXPECT_FALSE(m().server().coordinator()->lockedSince("a.md", root(a)));
    m().editing().onEditorBlur(f.note("a.md"));
    m().server().coordinator()->lock("a.md", root(a));
    EXPECT_EQ(put("a.md", "agent in B\n", "overwrite"), 200);
    EXPECT_EQ(b.read("a.md"), "agent in B\n");
}

}  // namespace
}  // namespace welmora::testing
