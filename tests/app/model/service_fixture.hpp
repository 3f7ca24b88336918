#pragma once
// A model whose local server listens on 127.0.0.1, with what its tests need around it: a free
// port, environment variables set for one test, the status lines the model reported, and a
// client for the server's API.
#include "model_fixture.hpp"
#include "support/free_port.hpp"
#include "support/local_server.hpp"
#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace welmora::testing {

class ServiceFixture : public ModelFixture {
public:
    // A new model whose server goes to `port` (0: any free port).
    void createWithPort(std::int64_t port) {
        statusSubscription.cancel();
        create([&] { preferences().setInteger("serverPort", port); });
        statuses.clear();
        statusSubscription = model->observe([this](Field field) {
            if (field == Field::status) statuses.push_back(model->status());
        });
    }

    // Waits until nothing of the model runs or waits: no open, reload, service or keyring job.
    bool settle() {
        return eventually([this] {
            return !model->isLoading() && !model->reloadPending() && !model->isServiceBusy() && !model->isKeyringBusy() &&
                   main.size() == 0;
        });
    }
    bool openAndSettle(const std::filesystem::path& path) {
        model->open(path);
        return settle();
    }

    // The port the model's server listens on, from its address.
    int serverPort() const {
        const std::string url = model->server().serverURL().value_or("");
        return std::stoi(url.substr(url.rfind(':') + 1));
    }
    httplib::Client client() const {
        httplib::Client client("127.0.0.1", serverPort());
        patient(client);
        return client;
    }
    httplib::Headers bearer(const std::string& token) const { return {{"Authorization", "Bearer " + token}}; }
    httplib::Headers bearer() const { return bearer(model->server().agentKey().token()); }

    std::vector<std::string> statuses;
    Subscription statusSubscription;
    // No key comes from the environment: the model makes its own.
    ScopedEnvironment noKeyFromEnvironment{{{"WELMORA_API_KEY", std::nullopt}}};
};

}  // namespace welmora::testing
