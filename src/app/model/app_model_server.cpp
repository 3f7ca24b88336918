// The model's side of the local server: the keyring's reports, and the jobs of the model's own
// (note export, waiting for a reload) that run on the worker in order with every call into the
// vault service. The server, its agent key and its journal are the AgentServerStore's.
#include "app/model/app_model.hpp"
#include "app/model/app_model_batch.hpp"

#include "kit/publish/publish_settings.hpp"

#include <utility>

namespace welmora {

void AppModel::keyringChanged(const std::string& account) {
    Batch batch(*this);
    changed(Field::keyring);
    // The open vault's GitHub token, read after the vault was shown.
    publishing_.keyringChanged(account);
}

void AppModel::runService(std::function<std::function<void()>()> job) {
    server_.runService([job = std::move(job)](VaultService*) { return job(); });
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

}  // namespace welmora
