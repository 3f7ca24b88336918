#pragma once
// A model over real temporary folders: its preferences file, its Documents folder and the vaults
// live in one temporary folder; the main queue runs when a test waits.
#include "app/model/app_model.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "kit/vault/index_cache.hpp"
#include "kit/vault/vault.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace welmora::testing {

// Generous: a wait that ends early is the normal case; only a broken model waits this long.
inline constexpr std::chrono::milliseconds kPatience{30000};

class ModelFixture {
public:
    // The local server of every vault opened here takes any free port, so tests running side by
    // side do not contend for the default one.
    ModelFixture() {
        preferences().setInteger("serverPort", 0);
        create();
    }

    std::filesystem::path preferencesFile() const { return home / "config/preferences.json"; }
    std::filesystem::path documents() const { return home / "Documents"; }
    Preferences preferences() const { return Preferences(preferencesFile()); }

    AppModel::Services services() const {
        return {.preferences = preferences(),
                .secrets = secrets,
                .documentsFolder = documents(),
                .clock = [clock = clock] { return clock->now(); },
                .pdfMaker = pdfMaker,
                .documentExport = documentExport,
                .environment = fixedEnvironment(environment),
                .openURL = openURL,
                .recoveryFolder = recoveryFolder(),
                .indexCacheFolder = [folder = indexCacheFolder()](const std::filesystem::path& root) {
                    return folder / IndexCache::folderFor(root).filename();
                }};
    }

    // The model's clock runs with the system's, `passTime` moving it on at once: what waits for
    // time to pass (the conflict banner's reading time) is tested without waiting. `stopClock`
    // stops it where it is, so that only passTime moves it.
    void passTime(std::chrono::milliseconds time) { clock->pass(time); }
    void stopClock() { clock->stop(); }

    // Where unsaved text that could not be saved is kept.
    std::filesystem::path recoveryFolder() const { return home / "data/welmora/recovered"; }
    // Where the vaults' indexes are kept between models (a folder per vault below it).
    std::filesystem::path indexCacheFolder() const { return home / "cache/welmora/indexes"; }

    // A new model in place of the current one (which goes first), as at the next start, once it
    // knows its agent key (the keyring answers in the background). `meanwhile`, when given, runs
    // between the two, once the old model has gone with the writes its worker still held (its
    // preferences among them), so that what it changes is neither lost to one of those writes
    // nor loses one.
    void create(const std::function<void()>& meanwhile = {}) {
        subscription.cancel();
        sessionSubscription.cancel();
        editingSubscription.cancel();
        model.reset();
        if (meanwhile) meanwhile();
        model = std::make_unique<AppModel>(main, services());
        until([this] { return model->server().agentKey().isReady(); });
        changes.clear();
        subscription = model->observe([this](Field field) { changes.push_back(field); });
        sessionChanges.clear();
        sessionSubscription =
            model->session().observe([this](VaultSession::Change change) { sessionChanges.push_back(change); });
        editingChanges.clear();
        editingSubscription =
            model->editing().observe([this](EditingSession::Change change) { editingChanges.push_back(change); });
    }

    // Sets or (with no value) unsets variables of `environment`, for the next model made.
    void setEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
        for (const auto& [name, value] : changes) {
            if (value) {
                environment[name] = *value;
            } else {
                environment.erase(name);
            }
        }
    }

    std::size_t count(Field field) const {
        std::size_t n = 0;
        for (Field f : changes) n += f == field;
        return n;
    }
    std::size_t count(VaultSession::Change change) const {
        std::size_t n = 0;
        for (VaultSession::Change c : sessionChanges) n += c == change;
        return n;
    }
    std::size_t count(EditingSession::Change change) const {
        std::size_t n = 0;
        for (EditingSession::Change c : editingChanges) n += c == change;
        return n;
    }

    bool until(const std::function<bool()>& done) { return main.runUntil(done, kPatience); }
    // Like until(), for a condition that changes off the main thread without posting anything
    // (a write the keyring's thread makes): checked every few milliseconds.
    bool eventually(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!main.runUntil(done, std::chrono::milliseconds(20))) {
            if (std::chrono::steady_clock::now() >= deadline) return done();
        }
        return true;
    }
    // Waits until no open or reload runs or waits, and no search for the open note's mentions
    // (which reads the note on a thread of its own) or for its related notes runs.
    // The keyring answers off the main thread, so the condition is looked at again and again.
    bool idle() {
        return eventually([this] {
            return !model->isLoading() && !model->reloadPending() && !model->isKeyringBusy() &&
                   !model->navigation().findingMentions() && !model->navigation().findingRelated() && main.size() == 0;
        });
    }
    // Like idle(), and what the worker had queued by then (the indexes kept for the next start,
    // written after an open) is done: nothing opens or closes files behind the test's back.
    bool settled() {
        if (!idle()) return false;
        auto drained = std::make_shared<bool>(false);
        model->server().runService([drained](VaultService*) -> std::function<void()> {
            return [drained] { *drained = true; };
        });
        return until([&] { return *drained; }) && idle();
    }
    // Opens and waits until the vault is shown.
    bool openAndWait(const std::filesystem::path& path) {
        model->open(path);
        return idle();
    }
    // Waits for the next reload published after now.
    bool nextReload() {
        std::size_t before = count(VaultSession::Change::vault);
        return until([&] { return count(VaultSession::Change::vault) > before && !model->isLoading(); });
    }

    const Note& note(const std::string& relativePath) const {
        const Note* found = model->vault()->note(relativePath);
        if (!found) throw std::runtime_error("no note " + relativePath);
        return *found;
    }

    TempDir home;
    TempDir vaultDir;
    std::shared_ptr<SecretStore> secrets = std::make_shared<MemorySecretStore>();
    // Handed to the next model made (set them before `create`).
    std::shared_ptr<PdfMaker> pdfMaker;
    DocumentExport::Services documentExport;
    // The variables the model reads (GitHub addresses, the sign-in's client id, HOME), and what
    // opens a web address.
    std::map<std::string, std::string, std::less<>> environment;
    std::function<void(std::string)> openURL;
    // The model's clock (its threads read it too, hence the atomics).
    class TestClock {
    public:
        using Date = std::chrono::system_clock::time_point;
        Date now() const {
            if (const auto at = stoppedAt_.load()) return Date(Date::duration(at));
            return std::chrono::system_clock::now() + Date::duration(skipped_.load());
        }
        void pass(std::chrono::milliseconds time) {
            const auto ticks = std::chrono::duration_cast<Date::duration>(time).count();
            if (stoppedAt_.load()) {
                stoppedAt_ += ticks;
            } else {
                skipped_ += ticks;
            }
        }
        void stop() { stoppedAt_ = now().time_since_epoch().count(); }

    private:
        std::atomic<Date::rep> skipped_{0};
        std::atomic<Date::rep> stoppedAt_{0};  // 0 while it runs
    };
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    ManualMainQueue main;
    std::unique_ptr<AppModel> model;
    std::vector<Field> changes;
    Subscription subscription;
    // What the vault session and the open note's editing session reported.
    std::vector<VaultSession::Change> sessionChanges;
    Subscription sessionSubscription;
    std::vector<EditingSession::Change> editingChanges;
    Subscription editingSubscription;
};

}  // namespace welmora::testing
