#pragma once
// AgentServerStore: the window's local API server and what goes with it — the agent key agents
// present, the HTTP server on 127.0.0.1, the vault service it serves, the edit coordinator that
// journals what agents changed, and the list of those edits the window shows.
//
// Threading: every member runs on the main thread, and every change is delivered there. Every
// call into the vault service, the HTTP server and the journal runs on the owner's worker, in the
// order asked (`runService`), and its outcome comes back on the main thread as one operation of
// the owner. The agent key is read and stored on the keyring's thread. Everything posted holds a
// liveness token, so nothing of the store runs once it is gone. The owner stops its worker
// before the store goes, and the keyring outlives the worker.
#include "app/model/agent_edits.hpp"
#include "app/model/agent_key.hpp"
#include "app/model/keyring.hpp"
#include "app/model/main_executor.hpp"
#include "app/model/serial_worker.hpp"
#include "app/model/store_owner.hpp"
#include "app/model/subscription.hpp"
#include "kit/support/environment.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace welmora {

class EditCoordinator;
class VaultService;
class VaultSession;
class WelmoraHTTPServer;

class AgentServerStore {
public:
    // What changed: whether the server runs and its address; the agent key; whether the key
    // sheet is asked for; the open vault's agent edits.
    enum class Change { server, agentKey, keySheet, agentEdits };

    static constexpr std::int64_t kDefaultPort = 51234;

    // What the store takes from its owner.
    struct Context {
        MainExecutor& main;
        SerialWorker& worker;
        // Every call into the keyring goes through here.
        std::shared_ptr<Keyring> keyring;
        // Where WELMORA_API_KEY is read.
        Environment environment;
        std::int64_t port = kDefaultPort;
        // The step a job answers runs on the main thread as one of its operations: what it
        // changes, in the store or the owner, is delivered when it ends.
        StoreOwner& owner;
        // The open vault, whose folder a rotated key restarts the server over.
        const VaultSession& session;
    };

    // A job of `runService`: runs on the worker with the open vault's service (null while none
    // started) and answers the step to run on the main thread, or nothing.
    using ServiceJob = std::function<std::function<void()>(VaultService*)>;

    explicit AgentServerStore(Context context);
    ~AgentServerStore();
    AgentServerStore(const AgentServerStore&) = delete;
    AgentServerStore& operator=(const AgentServerStore&) = delete;

    // Calls `fn` after each change, once the owner's operation under way ends (see hold).
    Subscription observe(std::function<void(Change)> fn);
    // The owner's operations: the changes made meanwhile are delivered when the outermost ends.
    void hold() { signal_.hold(); }
    void release() { signal_.release(); }

    // ---- state ----
    bool serverRunning() const { return serverRunning_; }
    // The running server's address, "http://127.0.0.1:<port>"; absent while it does not run.
    const std::optional<std::string>& serverURL() const { return serverURL_; }
    // The port asked for (the preferences' "serverPort").
    std::int64_t port() const { return port_; }
    // The agent key; its token is what the key sheet and the settings window show. It comes from
    // WELMORA_API_KEY (the keyring is then never asked for one), else from the keyring, read or
    // made there in the background while the window shows; the server starts once it is known.
    // A key the keyring holds but would not give (it stays locked: its unlock prompt refused,
    // dismissed or impossible to show; it fails) is never replaced there: a key for this process
    // alone is made, and the status says so.
    const AgentKey& agentKey() const { return agentKey_; }
    bool showKeySheet() const { return showKeySheet_; }
    // The open vault's newest agent edits, newest first.
    const std::vector<AgentEdit>& agentEdits() const { return agentEdits_; }
    // The journal and the editing locks, shared with the vault services.
    const std::shared_ptr<EditCoordinator>& coordinator() const { return coordinator_; }
    // A vault service has been asked for (a vault was opened).
    bool hasService() const { return hasService_; }
    // The open vault's folder as its service and the journal name it; empty before the first.
    const std::string& serviceRoot() const { return serviceRoot_; }
    // Work of the server, the journal or a job of the owner's is under way.
    bool isBusy() const { return serviceJobs_ > 0; }

    // ---- operations ----
    // Made with the owner: the agent key from the environment, or its reading from the keyring.
    void initServer();
    // A new vault service for the folder, over the indexes the vault session keeps (it reads
    // no copy of its own), and a restart of the server over it.
    void startServer(const std::filesystem::path& root);
    // Replaces the agent key and asks for the key sheet; with a vault open the server restarts
    // with the new key, else the next opening starts it with that key. The keyring stores it in
    // the background.
    void rotateAPIKey();
    // Fetches the open vault's newest agent edits, newest first.
    void refreshAgentEdits();
    // Undoes one agent edit of the open vault (an entry of another vault is refused and nothing
    // is reported), then fetches the list again.
    void revert(const AgentEdit& edit);
    void markReviewed(const AgentEdit& edit);
    // The key sheet's dismissal.
    void setShowKeySheet(bool shown);
    // Runs `job` on the worker, after what is queued there, and the step it answers on the main
    // thread as one operation of the owner. Every call into the vault service goes through here,
    // in order.
    void runService(ServiceJob job);

private:
    using Hold = StoreHold<AgentServerStore>;

    template <typename T>
    void set(Change change, T& member, T value);
    void changed(Change change);

    // The keyring's answer for the agent key of `round`; a rotation since then wins.
    void agentKeyRead(std::uint64_t round, AgentKey key);
    // Starts the HTTP server over the vault service with the agent key, once the key is known.
    void listen();
    void serverStarted(std::optional<int> port, const std::string& failure);
    // Worker only: the open vault's newest journal entries.
    std::vector<AgentEdit> openVaultEdits() const;
    void showAgentEdits(std::vector<AgentEdit> edits);

    Context context_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    HeldSignal<Change> signal_;

    std::int64_t port_;
    AgentKey agentKey_;
    std::uint64_t agentKeyRound_ = 0;  // counts rotations
    bool listenWhenKeyKnown_ = false;  // the server waits for the agent key
    bool keySheetPending_ = false;     // the key sheet has not been asked for this key yet
    bool showKeySheet_ = false;
    bool serverRunning_ = false;
    std::optional<std::string> serverURL_;
    bool serverFailureReported_ = false;
    std::vector<AgentEdit> agentEdits_;
    bool hasService_ = false;
    std::string serviceRoot_;
    int serviceJobs_ = 0;
    std::shared_ptr<EditCoordinator> coordinator_;
    std::unique_ptr<WelmoraHTTPServer> httpServer_;  // started and stopped on the worker only
    std::shared_ptr<VaultService> service_;          // touched on the worker only
};

}  // namespace welmora
