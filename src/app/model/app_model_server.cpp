// The local server of the open vault and the agent edits it journals: one key manager, one HTTP
// server and one edit coordinator for the life of the model; a new vault service for every
// opened vault and after every key rotation. Every call into the service, the server and the
// journal runs on the model's worker, in the order asked; its outcome is published on the main
// thread.
#include "app/model/app_model.hpp"
#include "app/model/app_model_batch.hpp"

#include "kit/publish/publish_settings.hpp"
#include "kit/support/environment.hpp"
#include "server/http_server.hpp"
#include "server/rest_router.hpp"
#include "server/router.hpp"
#include "server/vault_service.hpp"

#include <algorithm>
#include <iostream>
#include <utility>

namespace welmora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kAgentEditLimit = 100;
constexpr const char* kServerHost = "127.0.0.1";

bool sameEdits(const std::vector<AgentEdit>& a, const std::vector<AgentEdit>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AgentEdit& x, const AgentEdit& y) {
        return x.id == y.id && x.reviewed == y.reviewed;
    });
}

}  // namespace

void AppModel::initServer() {
    // A key from the environment needs no keyring at all.
    if (auto fromEnvironment = services_.environment(APIKeyManager::environmentVariable);
        fromEnvironment && !fromEnvironment->empty()) {
        agentKey_ = AgentKey(std::move(*fromEnvironment), false, false);
        return;
    }
    // Read, or made and stored, on the keyring's thread: a first store may wait for the user to
    // choose a password for a new keyring.
    const std::uint64_t round = agentKeyRound_;
    keyring_->run([environment = services_.environment, alive = std::weak_ptr<int>(alive_), this,
                   round](const std::shared_ptr<SecretStore>& store) -> std::function<void()> {
        APIKeyManager manager(store, environment);
        AgentKey key(manager.token(), manager.isNewlyGenerated(), manager.isEphemeral());
        return [alive, this, round, key = std::move(key)]() mutable {
            if (alive.lock()) agentKeyRead(round, std::move(key));
        };
    });
}

void AppModel::agentKeyRead(std::uint64_t round, AgentKey key) {
    if (round != agentKeyRound_) return;  // a rotation made the key since
    Batch batch(*this);
    agentKey_ = std::move(key);
    changed(Field::agentKey);
    keySheetPending_ = agentKey_.isNewlyGenerated();
    if (listenWhenKeyKnown_) listen();
}

void AppModel::keyringChanged(const std::string& account) {
    Batch batch(*this);
    changed(Field::keyring);
    // The open vault's GitHub token, read after the vault was shown.
    publishing_.keyringChanged(account);
}

void AppModel::runService(std::function<std::function<void()>()> job) {
    ++serviceJobs_;
    worker_.post([main = &main_, alive = std::weak_ptr<int>(alive_), this, job = std::move(job)] {
        std::function<void()> then;
        try {
            then = job();
        } catch (const std::exception& e) {
            std::cerr << "Welmora: " << e.what() << "\n";
        }
        main->post([alive, this, then = std::move(then)] {
            if (!alive.lock()) return;
            Batch batch(*this);
            --serviceJobs_;
            if (then) then();
        });
    });
}

void AppModel::afterReload(std::function<void()> then) {
    // A reload waiting behind a running one is started before this comes back, so only running
    // work is waited for; a request that nothing would start again is not.
    if (!session_.isLoading()) {
        then();
        return;
    }
    // The running open or reload has its job queued on the worker already; a job queued behind
    // it comes back after its result has been published.
    runService([this, then = std::move(then)]() -> std::function<void()> {
        return [this, then] { afterReload(then); };
    });
}

// ---- the server ----

void AppModel::startServer(const fs::path& root) {
    hasServerService_ = true;
    lockRoot_ = VaultService::standardRoot(root).native();
    runService([this, root]() -> std::function<void()> {
        std::shared_ptr<VaultService> previous = std::exchange(serverService_, nullptr);
        try {
            serverService_ = std::make_shared<VaultService>(root, coordinator_);
        } catch (const std::exception& e) {
            std::cerr << "Welmora: the vault service could not start: " << e.what() << "\n";
        }
        previous.reset();
        return {};
    });
    listen();
}

void AppModel::listen() {
    // Note operations use the vault service at once; only agents wait for the key.
    if (!agentKey_.isReady()) {
        listenWhenKeyKnown_ = true;
        return;
    }
    listenWhenKeyKnown_ = false;
    const Authenticator authenticator = Authenticator::bearer(
        {APIKey{agentKey_.token(), std::string(APIKeyManager::label), {APIScope::read, APIScope::write}, {}}});
    const std::int64_t port = serverPort_;
    runService([this, authenticator, port]() -> std::function<void()> {
        std::optional<int> bound;
        std::string failure;
        try {
            if (!serverService_) throw HTTPServerError("the vault service did not start");
            Router router = WelmoraRouterBuilder::make(serverService_, authenticator);
            if (port < 0 || port > 65535) {
                httpServer_->stop();
                throw HTTPServerError("Cannot start the server on " + std::string(kServerHost) + ":" +
                                      std::to_string(port) + ": not a port number");
            }
            // Stops the running server first, so the one left is always the latest vault's.
            httpServer_->start([router](const HTTPRequest& request) { return router.handle(request); }, kServerHost,
                               static_cast<int>(port));
            bound = httpServer_->port();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        return [this, bound, failure] { serverStarted(bound, failure); };
    });
    // Each newly generated key is shown once, at the first opening that uses it.
    if (keySheetPending_) {
        keySheetPending_ = false;
        set(Field::showKeySheet, showKeySheet_, true);
    }
}

void AppModel::serverStarted(std::optional<int> port, const std::string& failure) {
    if (port) {
        serverFailureReported_ = false;
        set(Field::serverRunning, serverRunning_, true);
        std::optional<std::string> url = "http://" + std::string(kServerHost) + ":" + std::to_string(*port);
        set(Field::serverURL, serverURL_, std::move(url));
        return;
    }
    set(Field::serverRunning, serverRunning_, false);
    set(Field::serverURL, serverURL_, std::optional<std::string>());
    // One line for a failure, not one for every vault opened while the port stays taken.
    if (!serverFailureReported_) {
        serverFailureReported_ = true;
        std::cerr << "Welmora: the local server is not running: " << failure << "\n";
    }
}

void AppModel::reindexServerService() {
    runService([this]() -> std::function<void()> {
        if (serverService_) serverService_->reindex();
        return [] {};
    });
}

void AppModel::updateServerService(std::vector<std::string> paths) {
    runService([this, paths = std::move(paths)]() -> std::function<void()> {
        if (serverService_) serverService_->update(paths);
        return [] {};
    });
}

void AppModel::rotateAPIKey() {
    Batch batch(*this);
    // The new key is the one in force at once; a reading of the keyring still under way loses.
    const std::uint64_t round = ++agentKeyRound_;
    std::string token = APIKey::generate(std::string(APIKeyManager::label), {APIScope::read, APIScope::write}).value;
    agentKey_ = AgentKey(token, true, false);
    changed(Field::agentKey);
    keySheetPending_ = false;
    keyring_->run([token = std::move(token), alive = std::weak_ptr<int>(alive_), this,
                   round](const std::shared_ptr<SecretStore>& store) -> std::function<void()> {
        const bool stored = store->save(token, APIKeyManager::account);
        return [alive, this, round, stored] {
            if (!alive.lock() || round != agentKeyRound_ || stored) return;
            // The keyring would not keep it: the key lives for this process only.
            Batch batch(*this);
            agentKey_ = AgentKey(agentKey_.token(), true, true);
            changed(Field::agentKey);
        };
    });
    // A new service and router with the new key; the restart stops the server holding the old one.
    if (session_.vault()) startServer(session_.vault()->root());
    set(Field::showKeySheet, showKeySheet_, true);
}

void AppModel::setShowKeySheet(bool shown) {
    Batch batch(*this);
    set(Field::showKeySheet, showKeySheet_, shown);
}

// ---- agent edits ----

std::vector<AgentEdit> AppModel::openVaultEdits() const {
    if (!serverService_) return {};
    return coordinator_->recentEdits(kAgentEditLimit, serverService_->root().native());
}

void AppModel::showAgentEdits(std::vector<AgentEdit> edits) {
    if (sameEdits(agentEdits_, edits)) return;
    agentEdits_ = std::move(edits);
    changed(Field::agentEdits);
}

void AppModel::refreshAgentEdits() {
    runService([this]() -> std::function<void()> {
        return [this, edits = openVaultEdits()]() mutable { showAgentEdits(std::move(edits)); };
    });
}

void AppModel::revert(const AgentEdit& edit) {
    runService([this, id = edit.id]() -> std::function<void()> {
        // The service refuses an entry of another vault, or one it cannot apply; the list is
        // fetched again in every case, and the restored file reaches the window through the
        // watcher like any change on disk.
        if (serverService_) {
            try {
                serverService_->revertAgentEdit(id);
            } catch (const std::exception&) {
            }
        }
        return [this, edits = openVaultEdits()]() mutable { showAgentEdits(std::move(edits)); };
    });
}

void AppModel::markReviewed(const AgentEdit& edit) {
    runService([this, id = edit.id]() -> std::function<void()> {
        coordinator_->markReviewed(id);
        return [this, edits = openVaultEdits()]() mutable { showAgentEdits(std::move(edits)); };
    });
}

}  // namespace welmora
