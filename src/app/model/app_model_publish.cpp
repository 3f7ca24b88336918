// Publishing: the marks on the open note (whether it goes into the published site and how the
// site builder may enhance it, both kept in the note's frontmatter), building the site into a
// folder, deploying it to GitHub Pages and signing in to GitHub. Builds, deploys and sign-in run
// on threads of their own; every change they make to the model is posted to the main thread.
#include "app/model/app_model.hpp"
#include "app/model/app_model_batch.hpp"

#include "kit/ai/llm_config.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/publish/github_client.hpp"
#include "kit/publish/github_publisher.hpp"
#include "kit/publish/github_sign_in.hpp"
#include "kit/publish/site_builder.hpp"
#include "kit/publish/staging_folder.hpp"
#include "kit/support/service_addresses.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"
#include "kit/vault/vault.hpp"

#include <utility>

namespace welmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBuilding = "Building site\u2026";
constexpr const char* kDeployMessage = "Publish from Welmora";

// Ends a job's network work once the model is going; what it throws is never shown.
class Stopped : public Error {
public:
    Stopped() : Error("stopped") {}
};

http::Transport stoppable(http::Transport transport, std::stop_token stop) {
    return [transport = std::move(transport), stop = std::move(stop)](const http::Request& request) {
        if (stop.stop_requested()) throw Stopped();
        return transport(request);
    };
}

// Only a page the browser can show safely is opened: https, or plain http on this machine.
bool mayOpenInBrowser(const std::string& address) {
    const auto parsed = url::parse(address);
    if (!parsed || !parsed->authority) return false;
    const std::string scheme = text::asciiLower(parsed->scheme);
    return scheme == "https" || (scheme == "http" && parsed->host() == "127.0.0.1");
}

// The build of the window's site: the notes marked published, named after the vault's folder,
// without base or contact address. The home folder is passed so the build never empties it.
SiteBuildOptions siteOptions(const fs::path& root, EnhancePlanHook plan, const Environment& environment) {
    SiteBuildOptions options;
    options.siteName = root.filename().string();
    options.plan = std::move(plan);
    options.home = environment("HOME").value_or("");
    options.environment = environment;
    return options;
}

}  // namespace

const std::string& AppModel::currentEditorText() const { return isDirty_ ? liveContent_ : editorContent_; }

bool AppModel::writeFrontmatterKey(std::string_view key, std::string_view value) {
    std::optional<std::string> written = Frontmatter::setValue(currentEditorText(), key, value);
    // A block the key cannot be set in without breaking it is left alone, and says so.
    if (!written) {
        setStatus("Save failed: the frontmatter could not be changed without breaking it");
        return false;
    }
    std::string text = std::move(*written);
    // A failed save reports itself and leaves the editor's text as it was.
    if (!writeSelected(text)) return false;
    liveContent_ = text;
    set(Field::stats, stats_, DocStats(text));
    set(Field::editorContent, editorContent_, std::move(text));
    refreshEditorPage(true);
    return true;
}

void AppModel::togglePublished() {
    if (!selectedNote_) return;
    Batch batch(*this);
    // The note's file is written: an outside change the banner asks about is answered first.
    if (!settleOutsideChange()) {
        waitForAnswer([this] { togglePublished(); });
        return;
    }
    const bool published = isCurrentNotePublished_;
    if (writeFrontmatterKey("published", published ? "false" : "true"))
        set(Field::isCurrentNotePublished, isCurrentNotePublished_, !published);
}

EnhanceMode AppModel::currentEnhanceMode() const {
    auto parsed = Frontmatter::parse(currentEditorText());
    return parsed.frontmatter ? parsed.frontmatter->enhanceMode() : EnhanceMode::off;
}

void AppModel::setEnhanceMode(EnhanceMode mode) {
    if (!selectedNote_) return;
    Batch batch(*this);
    if (!settleOutsideChange()) {
        waitForAnswer([this, mode] { setEnhanceMode(mode); });
        return;
    }
    writeFrontmatterKey("enhance", mode == EnhanceMode::ai ? "ai" : mode == EnhanceMode::structure ? "true" : "false");
}

// ---- site builds, deploys and sign-in ----

EnhancePlanHook AppModel::makeEnhancePlanner() const {
    if (!session_.vault()) return {};
    try {
        const LLMConfig config = llmConfig();
        std::shared_ptr<const LLMProvider> provider = config.makeProvider();
        if (!provider) return {};
        // No error handler: a failed plan falls back to plain structuring.
        return EnhancePlanner::cachingPlanner(session_.vault()->root(), std::move(provider), config.model(config.selectedProvider()));
    } catch (const std::exception&) {
        return {};  // settings that make no provider: the build structures only
    }
}

void AppModel::setPublishStatus(PublishStatus status) { set(Field::publishStatus, publishStatus_, std::move(status)); }

AppModel::MainPoster AppModel::mainPoster() {
    return [main = &main_, alive = std::weak_ptr<int>(alive_), this](std::function<void()> step) {
        main->post([alive, this, step = std::move(step)] {
            if (!alive.lock()) return;
            Batch batch(*this);
            step();
        });
    };
}

void AppModel::recordPublishConfig(const std::string& vaultID, std::function<void(PublishConfig&)> change) {
    if (vaultID.empty()) return;
    if (vaultID == vaultID_) {
        PublishConfig config = publishConfig_;
        change(config);
        set(Field::publishConfig, publishConfig_, config);
        worker_.postKept([store = publishStore_, config = std::move(config)] { store.save(config); });
        return;
    }
    // Another vault is open now: only the stored settings of the one the work started for change.
    worker_.postKept([store = publishStore_, vaultID, change = std::move(change)] {
        PublishConfig config = store.load(vaultID);
        change(config);
        store.save(config);
    });
}

void AppModel::editPublishConfig(const std::function<void(PublishConfig&)>& change) {
    Batch batch(*this);
    PublishConfig config = publishConfig_;
    change(config);
    set(Field::publishConfig, publishConfig_, config);
    // Without a vault the settings belong to none: an empty id would name a record of its own.
    if (!session_.vault() || config.vaultID.empty()) return;
    worker_.postKept([store = publishStore_, config = std::move(config)] { store.save(config); });
}

void AppModel::setPublishRepo(std::string repo) {
    editPublishConfig([&](PublishConfig& config) { config.repo = std::move(repo); });
}

void AppModel::setPublishBranch(std::string branch) {
    editPublishConfig([&](PublishConfig& config) { config.branch = std::move(branch); });
}

void AppModel::setPublishToken(std::string token) {
    publishTokenTyped_ = true;
    editPublishConfig([&](PublishConfig& config) { config.token = std::move(token); });
}

bool AppModel::githubSignInConfigured() const {
    return !services::address(services::githubClientID, services_.environment).empty();
}

std::string AppModel::githubDevicePage() const {
    std::string web = services::address(services::githubWeb, services_.environment);
    if (const std::size_t scheme = web.find("://"); scheme != std::string::npos) web.erase(0, scheme + 3);
    while (!web.empty() && web.back() == '/') web.pop_back();
    return web + "/login/device";
}

void AppModel::publishToFolder(const fs::path& folder) {
    if (!session_.vault()) return;
    Batch batch(*this);
    SiteBuildOptions options = siteOptions(session_.vault()->root(), makeEnhancePlanner(), services_.environment);
    setPublishStatus(PublishStatus::running(kBuilding));
    publishJobs_.start([this, post = mainPoster(), root = session_.vault()->root(), folder, options = std::move(options),
                        resources = services_.resources](std::stop_token) {
        PublishStatus status;
        try {
            // A vault of its own, read now, so the build sees the notes as they are on disk.
            const Vault vault(root);
            const SiteBuildResult result = SiteBuilder::build(vault, folder, options, resources);
            status = PublishStatus::success("Built " + std::to_string(result.pageCount) + " pages (" +
                                            std::to_string(result.imageCount) + " images) to " +
                                            result.outputURL.string());
        } catch (const std::exception& e) {
            status = PublishStatus::failure("Publish failed: " + describe(e));
        }
        post([this, status = std::move(status)]() mutable { setPublishStatus(std::move(status)); });
    });
}

void AppModel::deployToGitHub() {
    if (!session_.vault()) return;
    Batch batch(*this);
    const PublishConfig config = publishConfig_;
    if (!config.isReady()) {
        setPublishStatus(PublishStatus::failure("Set repo and token before deploying"));
        return;
    }
    SiteBuildOptions options = siteOptions(session_.vault()->root(), makeEnhancePlanner(), services_.environment);
    setPublishStatus(PublishStatus::running(kBuilding));
    publishJobs_.start([this, post = mainPoster(), root = session_.vault()->root(), config, options = std::move(options),
                        resources = services_.resources, environment = services_.environment](std::stop_token stop) {
        std::optional<StagingFolder> staging;
        SiteBuildResult site;
        try {
            staging.emplace();
            const Vault vault(root);
            site = SiteBuilder::build(vault, staging->site(), options, resources);
        } catch (const std::exception& e) {
            staging.reset();
            post([this, status = "Deploy failed: " + describe(e)] { setPublishStatus(PublishStatus::failure(status)); });
            return;
        }
        post([this, repo = config.repo] { setPublishStatus(PublishStatus::running("Publishing to " + repo + "\u2026")); });

        std::optional<GitHubPublisher::Result> published;
        std::string failure;
        try {
            // The REST calls stop with the job too: each checks before it goes out.
            const publish::GitHubAPI api(config.token, services::address(services::githubAPI, environment),
                                         stoppable(http::curlTransport(), stop));
            published = GitHubPublisher::publish(staging->site(), config.repo, config.branch, config.token, true,
                                                 kDeployMessage, &api, environment, stop);
        } catch (const std::exception& e) {
            failure = "Deploy failed: " + describe(e);
        }
        staging.reset();  // before the final message, on every path
        if (!published) {
            post([this, failure] { setPublishStatus(PublishStatus::failure(failure)); });
            return;
        }
        const std::string verb = published->pagesURL ? "Published" : "Deployed";
        std::string message = verb + " " + std::to_string(site.pageCount) + " pages to " + published->owner + "/" +
                              published->repo + " (" + published->commit.substr(0, 7) + ")";
        post([this, vaultID = config.vaultID, commit = published->commit, message = std::move(message),
                    url = published->pagesURL] {
            const Date now = services_.clock();
            recordPublishConfig(vaultID, [commit, now](PublishConfig& stored) {
                stored.lastCommit = commit;
                stored.lastDeployedAt = now;
            });
            setPublishStatus(PublishStatus::success(message, url));
        });
    });
}

void AppModel::connectGitHub() {
    Batch batch(*this);
    const std::string clientID = services::address(services::githubClientID, services_.environment);
    if (clientID.empty()) {
        setPublishStatus(PublishStatus::failure("GitHub sign-in isn't set up yet (no OAuth client ID)."));
        return;
    }
    if (githubConnecting_) return;
    set(Field::githubConnecting, githubConnecting_, true);
    setPublishStatus(PublishStatus::running("Waiting for GitHub authorization\u2026"));
    publishJobs_.start([this, post = mainPoster(), clientID, vaultID = vaultID_,
                        base = services::address(services::githubWeb, services_.environment),
                        openURL = services_.openURL](std::stop_token stop) {
        std::optional<std::string> token;
        std::string failure;
        try {
            // The pause between polls ends at once when the model goes.
            publish::GitHubOAuth oauth(clientID, base, stoppable(http::curlTransport(), stop),
                                       [stop](std::uint64_t nanoseconds) {
                                           if (!BackgroundJobs::pause(stop, std::chrono::nanoseconds(nanoseconds)))
                                               throw Stopped();
                                       });
            token = oauth.authorize([this, post, openURL](const publish::GitHubOAuth::DeviceCode& code) {
                post([this, openURL, code] {
                    set(Field::githubUserCode, githubUserCode_, std::optional<std::string>(code.userCode));
                    // Any other address still leaves the code on screen for the user to enter.
                    if (openURL && mayOpenInBrowser(code.verificationURI)) openURL(code.verificationURI);
                });
            });
        } catch (const std::exception& e) {
            failure = "GitHub sign-in failed: " + describe(e);
        }
        post([this, vaultID, token = std::move(token), failure = std::move(failure)] {
            if (token) {
                recordPublishConfig(vaultID, [token](PublishConfig& stored) { stored.token = *token; });
            }
            set(Field::githubUserCode, githubUserCode_, std::optional<std::string>());
            set(Field::githubConnecting, githubConnecting_, false);
            setPublishStatus(token ? PublishStatus::success("Connected to GitHub.") : PublishStatus::failure(failure));
        });
    });
}

}  // namespace welmora
