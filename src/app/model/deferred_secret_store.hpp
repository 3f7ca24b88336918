#pragma once
// A keyring whose calls wait until the application lets them begin. The window starts the
// Secret Service only once its first page is painted: a read of the keyring wakes a D-Bus
// service (and, on a fresh session, starts the keyring daemon), and nothing on the first page
// needs a secret. The calls are made on the model's keyring thread (Keyring), so waiting here
// holds up no one else; what they answer arrives later, as every keyring answer does.
#include "kit/support_secrets/secrets.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace welmora {

class DeferredSecretStore final : public SecretStore {
public:
    explicit DeferredSecretStore(std::shared_ptr<SecretStore> store);

    // Lets the waiting calls and every later one through. Callable from any thread, more than once.
    void begin();
    bool hasBegun() const;

    // Each call waits until begin() or cancel(); after cancel() every call fails at once.
    std::optional<std::string> load(std::string_view account) const override;
    SecretLookup lookUp(std::string_view account) const override;
    bool save(std::string_view secret, std::string_view account) override;
    bool remove(std::string_view account) override;
    std::string lastFailure() const override;
    void cancel() override;

private:
    // True when the call may go on to the store; false once cancelled.
    bool waitToBegin() const;

    std::shared_ptr<SecretStore> store_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool begun_ = false;
    bool cancelled_ = false;
};

}  // namespace welmora
