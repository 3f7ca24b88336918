// The local server of the open vault and the agent edits it journals: one HTTP server and one
// edit coordinator for the life of the store; a new vault service for every opened vault and
// after every key rotation. Every call into the service, the server and the journal runs on the
// owner's worker, in the order asked; its outcome is published on the main thread.
#include "app/model/agent_server_store.hpp"

#include "app/model/vault_session.hpp"
#include "kit/vault/vault.hpp"

#include "server/api_keys.hpp"
#include "server/edit_coordinator.hpp"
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
constexpr std::size_t kEditCap = 200;
constexpr const char* kServerHost = "127.0.0.1";

// The status line when the keyring would not give the agents' key.
std::string unreadKeyMessage(const AgentKey& key) {
    std::string why = key.keyringProblem().empty() ? std::string() : " (" + key.keyringProblem() + ")";
    return "Agents' key not read from the keyring" + why +
           ": a key that lasts until Welmora quits is in use, and the saved one is left as it is";
}

bool sameEdits(const std::vector<AgentEdit>& a, const std::vector<AgentEdit>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AgentEdit& x, const AgentEdit& y) {
        return x.id == y.id && x.reviewed == y.reviewed;
    });
}

}  // namespace

AgentServerStore::AgentServerStore(Context context)
    : context_(std::move(context)),
      port_(context_.port),
      coordinator_(std::make_shared<EditCoordinator>(kEditCap)),
      httpServer_(std::make_unique<WelmoraHTTPServer>()) {}

AgentServerStore::~AgentServerStore() = default;

Subscription AgentServerStore::observe(std::function<void(Change)> fn) { return signal_.observe(std::move(fn)); }

template <typename T>
void AgentServerStore::set(Change change, T& member, T value) {
    if (member == value) return;
    member = std::move(value);
    changed(change);
}

void AgentServerStore::changed(Change change) {
    signal_.changed(change);
}

// ---- the agent key ----

void AgentServerStore::initServer() {
    // A key from the environment needs no keyring at all.
    if (auto fromEnvironment = context_.environment(APIKeyManager::environmentVariable);
        fromEnvironment && !fromEnvironment->empty()) {
        agentKey_ = AgentKey(std::move(*fromEnvironment), false, false);
        return;
    }
    // Read, or made and stored, on the keyring's thread: a first store may wait for the user to
    // choose a password for a new keyring.
    const std::uint64_t round = agentKeyRound_;
    context_.keyring->run([environment = context_.environment, alive = std::weak_ptr<int>(alive_), this,
                           round](const std::shared_ptr<SecretStore>& store) -> std::function<void()> {
        // A key the keyring holds but would not give (locked, its unlock refused) is not
        // replaced: the manager makes one for this process alone.
        APIKeyManager manager(store, environment);
        AgentKey key(manager.token(), manager.isNewlyGenerated(), manager.isEphemeral(), manager.storedKeyUnreadable(),
                     manager.keyringProblem());
        return [alive, this, round, key = std::move(key)]() mutable {
            if (alive.lock()) agentKeyRead(round, std::move(key));
        };
    });
}

void AgentServerStore::agentKeyRead(std::uint64_t round, AgentKey key) {
    if (round != agentKeyRound_) return;  // a rotation made the key since
    Hold hold(*this);
    agentKey_ = std::move(key);
    changed(Change::agentKey);
    keySheetPending_ = agentKey_.isNewlyGenerated();
    if (listenWhenKeyKnown_) listen();
}

void AgentServerStore::rotateAPIKey() {
    Hold hold(*this);
    // The new key is the one in force at once; a reading of the keyring still under way loses.
    const std::uint64_t round = ++agentKeyRound_;
    std::string token = APIKey::generate(std::string(APIKeyManager::label), {APIScope::read, APIScope::write}).value;
    agentKey_ = AgentKey(token, true, false);
    changed(Change::agentKey);
    keySheetPending_ = false;
    context_.keyring->run([token = std::move(token), alive = std::weak_ptr<int>(alive_), this,
                           round](const std::shared_ptr<SecretStore>& store) -> std::function<void()> {
        const bool stored = store->save(token, APIKeyManager::account);
        std::string why = stored ? std::string() : store->lastFailure();
        return [alive, this, round, stored, why = std::move(why)] {
            if (!alive.lock() || round != agentKeyRound_ || stored) return;
            // The keyring would not keep it: the key lives for this process only.
            Hold hold(*this);
            agentKey_ = AgentKey(agentKey_.token(), true, true, false, why);
            changed(Change::agentKey);
        };
    });
    // A new service and router with the new key; the restart stops the server holding the old one.
    if (const auto& vault = context_.session.vault()) startServer(vault->root());
    set(Change::keySheet, showKeySheet_, true);
}

void AgentServerStore::setShowKeySheet(bool shown) {
    Hold hold(*this);
    set(Change::keySheet, showKeySheet_, shown);
}

// ---- the worker's jobs ----

void AgentServerStore::runService(ServiceJob job) {
    ++serviceJobs_;
    context_.worker.post([main = &context_.main, alive = std::weak_ptr<int>(alive_), this, job = std::move(job)] {
        std::function<void()> then;
        try {
            then = job(service_.get());
        } catch (const std::exception& e) {
            std::cerr << "Welmora: " << e.what() << "\n";
        }
        main->post([alive, this, then = std::move(then)] {
            if (!alive.lock()) return;
            context_.owner.operation([this, &then] {
                --serviceJobs_;
                if (then) then();
            });
        });
    });
}

// ---- the server ----

void AgentServerStore::startServer(const fs::path& root) {
    hasService_ = true;
    serviceRoot_ = VaultService::standardRoot(root).native();
    runService([this, root, keeper = context_.session.indexKeeper()](VaultService*) -> std::function<void()> {
        std::shared_ptr<VaultService> previous = std::exchange(service_, nullptr);
        std::vector<std::string> finished;
        try {
            // The window's session has read the vault's indexes already: the service reads
            // those, and its changes bring them up to date for the window too, so the vault is
            // read and held once. (Without a keeper, a vault that is not shown, it reads its own
            // when first needed.)
            service_ = keeper ? std::make_shared<VaultService>(root, coordinator_, keeper)
                              : std::make_shared<VaultService>(root, coordinator_, VaultService::Indexing::onFirstUse);
            // Moves an earlier run left between their rename and their link rewrites were
            // finished as it was made (records of them that could not be read were kept aside);
            // the watcher brings the session's indexes up to date.
            finished = service_->interruptedMoveMessages();
        } catch (const std::exception& e) {
            std::cerr << "Welmora: the vault service could not start: " << e.what() << "\n";
        }
        previous.reset();
        if (finished.empty()) return {};
        return [this, finished = std::move(finished)] {
            for (const std::string& message : finished) std::cerr << "welmora: " << message << "\n";
            context_.owner.showStatus(finished.back());
        };
    });
    listen();
}

void AgentServerStore::listen() {
    // Note operations use the vault service at once; only agents wait for the key.
    if (!agentKey_.isReady()) {
        listenWhenKeyKnown_ = true;
        return;
    }
    listenWhenKeyKnown_ = false;
    const Authenticator authenticator = Authenticator::bearer(
        {APIKey{agentKey_.token(), std::string(APIKeyManager::label), {APIScope::read, APIScope::write}, {}}});
    const std::int64_t port = port_;
    runService([this, authenticator, port](VaultService*) -> std::function<void()> {
        std::optional<int> bound;
        std::string failure;
        try {
            if (!service_) throw HTTPServerError("the vault service did not start");
            Router router = WelmoraRouterBuilder::make(service_, authenticator);
            if (port < 0 || port > 65535) {
                httpServer_->stop();
                throw HTTPServerError("Cannot start the server on " + std::string(kServerHost) + ":" +
                                      std::to_string(port) + ": not a port number");
            }
            // Stops the running server first, so the one left is always the latest vault's.
            httpServer_->start(WelmoraRouterBuilder::handler(router), kServerHost, static_cast<int>(port),
                               WelmoraRouterBuilder::serverOptions(router));
            bound = httpServer_->port();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        return [this, bound, failure] { serverStarted(bound, failure); };
    });
    // Each newly generated key is shown once, at the first opening that uses it; one made in
    // place of a key the keyring would not give is said so there too (after the opening's note
    // count, which would hide it).
    if (keySheetPending_) {
        keySheetPending_ = false;
        set(Change::keySheet, showKeySheet_, true);
        if (agentKey_.storedKeyUnreadable()) context_.owner.showStatus(unreadKeyMessage(agentKey_));
    }
}

void AgentServerStore::serverStarted(std::optional<int> port, const std::string& failure) {
    if (port) {
        serverFailureReported_ = false;
        std::optional<std::string> url = "http://" + std::string(kServerHost) + ":" + std::to_string(*port);
        if (!serverRunning_ || serverURL_ != url) {
            serverRunning_ = true;
            serverURL_ = std::move(url);
            changed(Change::server);
        }
        return;
    }
    if (serverRunning_ || serverURL_) {
        serverRunning_ = false;
        serverURL_.reset();
        changed(Change::server);
    }
    // One line for a failure, not one for every vault opened while the port stays taken.
    if (!serverFailureReported_) {
        serverFailureReported_ = true;
        std::cerr << "Welmora: the local server is not running: " << failure << "\n";
    }
}

// ---- agent edits ----

std::vector<AgentEdit> AgentServerStore::openVaultEdits() const {
    if (!service_) return {};
    return coordinator_->recentEdits(kAgentEditLimit, service_->root().native());
}

void AgentServerStore::showAgentEdits(std::vector<AgentEdit> edits) {
    if (sameEdits(agentEdits_, edits)) return;
    agentEdits_ = std::move(edits);
    changed(Change::agentEdits);
}

void AgentServerStore::refreshAgentEdits() {
    runService([this](VaultService*) -> std::function<void()> {
        return [this, edits = openVaultEdits()]() mutable { showAgentEdits(std::move(edits)); };
    });
}

void AgentServerStore::revert(const AgentEdit& edit) {
    runService([this, id = edit.id](VaultService* service) -> std::function<void()> {
        // The service refuses an entry of another vault, or one it cannot apply; the list is
        // fetched again in every case, and the restored file reaches the window through the
        // watcher like any change on disk.
        if (service) {
            try {
                service->revertAgentEdit(id);
            } catch (const std::exception&) {
            }
        }
        return [this, edits = openVaultEdits()]() mutable { showAgentEdits(std::move(edits)); };
    });
}

void AgentServerStore::markReviewed(const AgentEdit& edit) {
    runService([this, id = edit.id](VaultService*) -> std::function<void()> {
        coordinator_->markReviewed(id);
        return [this, edits = openVaultEdits()]() mutable { showAgentEdits(std::move(edits)); };
    });
}

}  // namespace welmora
