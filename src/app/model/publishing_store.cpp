// Publishing: building the site into a folder, deploying it to GitHub Pages and signing in to
// GitHub, and the open note's marks. Builds, deploys and sign-in run on threads of their own;
// every change they make to the store is posted to the main thread.
#include "app/model/publishing_store.hpp"

#include "app/model/editing_session.hpp"

#include "kit/publish/github_client.hpp"
#include "kit/publish/github_publisher.hpp"
#include "kit/publish/github_sign_in.hpp"
#include "kit/publish/site_builder.hpp"
#include "kit/publish/staging_folder.hpp"
#include "kit/support/error.hpp"
#include "kit/support/service_addresses.hpp"
#include "kit/support/text.hpp"
#include "kit/support/url.hpp"
#include "kit/vault/vault.hpp"

#include <algorithm>
#include <utility>

namespace welmora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBuilding = "Building site\u2026";
constexpr const char* kDeployMessage = "Publish from Welmora";

// Ends a job's network work once the store is going; what it throws is never shown.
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

PublishingStore::PublishingStore(Context context, PublishConfigStore settings)
    : context_(std::move(context)), settings_(std::move(settings)) {}

PublishingStore::~PublishingStore() {
    alive_.reset();
    // A deploy still removes its staging folder; its report is dropped.
    jobs_.stopAll();
}

Subscription PublishingStore::observe(std::function<void(Change)> fn) { return signal_.observe(std::move(fn)); }

template <typename T>
void PublishingStore::set(Change change, T& member, T value) {
    if (member == value) return;
    member = std::move(value);
    changed(change);
}

void PublishingStore::changed(Change change) {
    signal_.changed(change);
}

std::function<void(std::function<void()>)> PublishingStore::poster() const {
    return [owner = &context_.owner, alive = std::weak_ptr<int>(alive_)](std::function<void()> step) {
        owner->postOperation([alive, step = std::move(step)] {
            if (!alive.lock()) return;
            step();
        });
    };
}

// ---- the owner's events ----

void PublishingStore::vaultOpened(std::optional<PublishConfig> config) {
    Hold hold(*this);
    publishTokenTyped_ = false;
    // The previous vault's last result is not this vault's; a build or deploy still under way
    // goes on reporting, as the user waits for it.
    if (publishStatus_.kind != PublishStatus::Kind::running) set(Change::status, publishStatus_, PublishStatus::idle());
    if (!config) return;
    // The keyring may have answered for the token since the folder was read.
    if (context_.keyring) {
        if (auto token = context_.keyring->load(publishTokenAccount(context_.host.vaultID()))) config->token = *token;
    }
    set(Change::config, publishConfig_, std::move(*config));
}

void PublishingStore::keyringChanged(const std::string& account) {
    if (!context_.keyring || publishTokenTyped_) return;
    const std::string vaultID = context_.host.vaultID();
    if (vaultID.empty() || account != publishTokenAccount(vaultID)) return;
    Hold hold(*this);
    PublishConfig config = publishConfig_;
    config.token = context_.keyring->load(account).value_or("");
    set(Change::config, publishConfig_, std::move(config));
}

// ---- the open note's marks ----

void PublishingStore::noteTextReplaced() {
    bool published = false;
    const std::string& text = context_.editing.editorContent();
    if (!text.empty()) {
        auto parsed = Frontmatter::parse(text);
        published = parsed.frontmatter && parsed.frontmatter->published();
    }
    set(Change::notePublished, isCurrentNotePublished_, published);
}

bool PublishingStore::writeFrontmatterKey(std::string_view key, std::string_view value) {
    EditingSession& editing = context_.editing;
    std::optional<std::string> written = Frontmatter::setValue(editing.currentEditorText(), key, value);
    // A block the key cannot be set in without breaking it is left alone, and says so.
    if (!written) {
        context_.owner.showStatus("Save failed: the frontmatter could not be changed without breaking it");
        return false;
    }
    std::string text = std::move(*written);
    // A failed save reports itself and leaves the editor's text as it was.
    if (!editing.writeSelected(text)) return false;
    editing.showWrittenText(std::move(text));
    return true;
}

void PublishingStore::togglePublished() {
    if (!context_.editing.selectedNote()) return;
    context_.owner.operation([this] {
        // The note's file is written: an outside change the banner asks about is answered first.
        if (!context_.editing.settleOutsideChange()) {
            context_.editing.waitForAnswer([this] { togglePublished(); });
            return;
        }
        const bool published = isCurrentNotePublished_;
        if (writeFrontmatterKey("published", published ? "false" : "true"))
            set(Change::notePublished, isCurrentNotePublished_, !published);
    });
}

EnhanceMode PublishingStore::currentEnhanceMode() const {
    auto parsed = Frontmatter::parse(context_.editing.currentEditorText());
    return parsed.frontmatter ? parsed.frontmatter->enhanceMode() : EnhanceMode::off;
}

void PublishingStore::setEnhanceMode(EnhanceMode mode) {
    if (!context_.editing.selectedNote()) return;
    context_.owner.operation([this, mode] {
        if (!context_.editing.settleOutsideChange()) {
            context_.editing.waitForAnswer([this, mode] { setEnhanceMode(mode); });
            return;
        }
        writeFrontmatterKey("enhance", mode == EnhanceMode::ai ? "ai" : mode == EnhanceMode::structure ? "true" : "false");
    });
}

// ---- settings ----

void PublishingStore::setPublishStatus(PublishStatus status) { set(Change::status, publishStatus_, std::move(status)); }

void PublishingStore::recordPublishConfig(const std::string& vaultID, std::function<void(PublishConfig&)> change) {
    if (vaultID.empty()) return;
    if (vaultID == context_.host.vaultID()) {
        PublishConfig config = publishConfig_;
        change(config);
        set(Change::config, publishConfig_, config);
        context_.worker.postKept([store = settings_, config = std::move(config)] { store.save(config); });
        return;
    }
    // Another vault is open now: only the stored settings of the one the work started for change.
    context_.worker.postKept([store = settings_, vaultID, change = std::move(change)] {
        PublishConfig config = store.load(vaultID);
        change(config);
        store.save(config);
    });
}

void PublishingStore::editPublishConfig(const std::function<void(PublishConfig&)>& change) {
    Hold hold(*this);
    PublishConfig config = publishConfig_;
    change(config);
    set(Change::config, publishConfig_, config);
    // Without a vault the settings belong to none: an empty id would name a record of its own.
    if (!context_.host.vaultRoot() || config.vaultID.empty()) return;
    context_.worker.postKept([store = settings_, config = std::move(config)] { store.save(config); });
}

void PublishingStore::setPublishRepo(std::string repo) {
    editPublishConfig([&](PublishConfig& config) { config.repo = std::move(repo); });
}

void PublishingStore::setPublishBranch(std::string branch) {
    editPublishConfig([&](PublishConfig& config) { config.branch = std::move(branch); });
}

void PublishingStore::setPublishToken(std::string token) {
    publishTokenTyped_ = true;
    editPublishConfig([&](PublishConfig& config) { config.token = std::move(token); });
}

bool PublishingStore::githubSignInConfigured() const {
    return !services::address(services::githubClientID, context_.environment).empty();
}

std::string PublishingStore::githubDevicePage() const {
    const std::string web = services::address(services::githubWeb, context_.environment);
    const std::optional<url::URL> parsed = url::parse(web);
    std::string page = parsed && parsed->authority ? *parsed->authority + parsed->path : web;
    while (!page.empty() && page.back() == '/') page.pop_back();
    return page + "/login/device";
}

// ---- site builds, deploys and sign-in ----

void PublishingStore::publishToFolder(const fs::path& folder) {
    const std::optional<fs::path> root = context_.host.vaultRoot();
    if (!root) return;
    Hold hold(*this);
    SiteBuildOptions options = siteOptions(*root, context_.host.enhancePlanner(), context_.environment);
    setPublishStatus(PublishStatus::running(kBuilding));
    jobs_.start([this, post = poster(), root = *root, folder, options = std::move(options),
                 resources = context_.resources](std::stop_token) {
        PublishStatus status;
        try {
            // A vault of its own, read now, so the build sees the notes as they are on disk.
            const Vault vault(root);
            const SiteBuildResult result = SiteBuilder::build(vault, folder, options, resources);
            std::string message = "Built " + std::to_string(result.pageCount) + " pages (" +
                                  std::to_string(result.imageCount) + " images) to " + result.outputURL.string();
            if (!result.leftOut.empty()) message += "; " + SiteBuilder::leftOutSummary(result.leftOut);
            if (result.leftover) {
                message += "; the previous site could not be removed (" + result.leftoverReason +
                           "), what is left of it is in " + result.leftover->string();
            }
            status = PublishStatus::success(message);
        } catch (const std::exception& e) {
            status = PublishStatus::failure(std::string("Publish failed: ") + e.what());
        }
        post([this, status = std::move(status)]() mutable { setPublishStatus(std::move(status)); });
    });
}

void PublishingStore::deployToGitHub() {
    const std::optional<fs::path> root = context_.host.vaultRoot();
    if (!root) return;
    Hold hold(*this);
    const PublishConfig config = publishConfig_;
    if (!config.isReady()) {
        setPublishStatus(PublishStatus::failure("Set repo and token before deploying"));
        return;
    }
    SiteBuildOptions options = siteOptions(*root, context_.host.enhancePlanner(), context_.environment);
    setPublishStatus(PublishStatus::running(kBuilding));
    jobs_.start([this, post = poster(), root = *root, config, options = std::move(options), resources = context_.resources,
                 environment = context_.environment](std::stop_token stop) {
        std::optional<StagingFolder> staging;
        SiteBuildResult site;
        try {
            staging.emplace();
            const Vault vault(root);
            site = SiteBuilder::build(vault, staging->site(), options, resources);
        } catch (const std::exception& e) {
            staging.reset();
            post([this, status = std::string("Deploy failed: ") + e.what()] {
                setPublishStatus(PublishStatus::failure(status));
            });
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
            failure = std::string("Deploy failed: ") + e.what();
        }
        staging.reset();  // before the final message, on every path
        if (!published) {
            post([this, failure] { setPublishStatus(PublishStatus::failure(failure)); });
            return;
        }
        const std::string verb = published->pagesURL ? "Published" : "Deployed";
        std::string message = verb + " " + std::to_string(site.pageCount) + " pages to " + published->owner + "/" +
                              published->repo + " (" + published->commit.substr(0, 7) + ")";
        if (!site.leftOut.empty()) message += "; " + SiteBuilder::leftOutSummary(site.leftOut);
        post([this, vaultID = config.vaultID, commit = published->commit, message = std::move(message),
              url = published->pagesURL] {
            const Date now = context_.clock();
            recordPublishConfig(vaultID, [commit, now](PublishConfig& stored) {
                stored.lastCommit = commit;
                stored.lastDeployedAt = now;
            });
            setPublishStatus(PublishStatus::success(message, url));
        });
    });
}

void PublishingStore::connectGitHub() {
    Hold hold(*this);
    const std::string clientID = services::address(services::githubClientID, context_.environment);
    if (clientID.empty()) {
        setPublishStatus(PublishStatus::failure("GitHub sign-in isn't set up yet (no OAuth client ID)."));
        return;
    }
    if (githubConnecting_) return;
    set(Change::githubConnecting, githubConnecting_, true);
    setPublishStatus(PublishStatus::running("Waiting for GitHub authorization\u2026"));
    jobs_.start([this, post = poster(), clientID, vaultID = context_.host.vaultID(),
                 base = services::address(services::githubWeb, context_.environment),
                 openURL = context_.openURL](std::stop_token stop) {
        std::optional<std::string> token;
        std::string failure;
        try {
            // The pause between polls ends at once when the store goes.
            publish::GitHubOAuth oauth(clientID, base, stoppable(http::curlTransport(), stop),
                                       [stop](std::uint64_t nanoseconds) {
                                           if (!BackgroundJobs::pause(stop, std::chrono::nanoseconds(nanoseconds)))
                                               throw Stopped();
                                       });
            token = oauth.authorize([this, post, openURL](const publish::GitHubOAuth::DeviceCode& code) {
                post([this, openURL, code] {
                    set(Change::githubUserCode, githubUserCode_, std::optional<std::string>(code.userCode));
                    // Any other address still leaves the code on screen for the user to enter.
                    if (openURL && mayOpenInBrowser(code.verificationURI)) openURL(code.verificationURI);
                });
            });
        } catch (const std::exception& e) {
            failure = std::string("GitHub sign-in failed: ") + e.what();
        }
        post([this, vaultID, token = std::move(token), failure = std::move(failure)] {
            if (token) {
                recordPublishConfig(vaultID, [token](PublishConfig& stored) { stored.token = *token; });
            }
            set(Change::githubUserCode, githubUserCode_, std::optional<std::string>());
            set(Change::githubConnecting, githubConnecting_, false);
            setPublishStatus(token ? PublishStatus::success("Connected to GitHub.") : PublishStatus::failure(failure));
        });
    });
}

}  // namespace welmora
