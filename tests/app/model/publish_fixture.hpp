#pragma once
// A model over a vault with one published note (and its image), one note left out, and the
// publish statuses the model reported, in order.
#include "model_fixture.hpp"

#include "kit/publish/publish_settings.hpp"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <fstream>
#include <string>
#include <vector>

namespace welmora {

// How a failed expectation shows a status.
inline void PrintTo(const PublishStatus& status, std::ostream* out) {
    static const char* const kinds[] = {"running", "success", "failure", "idle"};
    *out << kinds[static_cast<int>(status.kind)] << "(\"" << status.message << "\"";
    if (status.url) *out << ", " << *status.url;
    *out << ")";
}

}  // namespace welmora

namespace welmora::testing {

struct PublishFixture : ModelFixture {
    PublishFixture() {
        writeVault(vaultRoot());
        reportStatuses();
    }

    // The vault lies two folders down, so the folder holding it is a test folder too.
    std::filesystem::path vaultRoot() const { return vaultDir / "holder/site"; }
    std::string vaultID() const { return PublishConfig::vaultIDFor(vaultRoot()); }
    PublishConfigStore store() const { return PublishConfigStore::persistent(preferences(), secrets); }

    static void writeVault(const std::filesystem::path& root) {
        std::filesystem::create_directories(root);
        write(root / "Shown.md", "---\npublished: true\n---\n# Shown\n\n![a picture](pic.png)\n");
        write(root / "Hidden.md", "# Hidden\n\nNot for the site.\n");
        write(root / "pic.png", "\x89PNG\r\n\x1a\nnot really an image");
    }
    static void write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }

    void reportStatuses() {
        publishSubscription.cancel();
        statuses.clear();
        publishChanges.clear();
        publishSubscription = model->publishing().observe([this](PublishingStore::Change change) {
            publishChanges.push_back(change);
            if (change == PublishingStore::Change::status) statuses.push_back(model->publishing().publishStatus());
        });
    }
    // A new model, as at the next start, still reporting its statuses here.
    void restart() {
        create();
        reportStatuses();
    }

    // Waits until the running operation has reported its outcome.
    bool finished() {
        return until([this] {
            const auto kind = model->publishing().publishStatus().kind;
            return kind == PublishStatus::Kind::success || kind == PublishStatus::Kind::failure;
        });
    }

    std::size_t count(PublishingStore::Change change) const {
        return static_cast<std::size_t>(std::count(publishChanges.begin(), publishChanges.end(), change));
    }
    using ModelFixture::count;

    std::vector<PublishStatus> statuses;
    std::vector<PublishingStore::Change> publishChanges;
    Subscription publishSubscription;
};

}  // namespace welmora::testing
