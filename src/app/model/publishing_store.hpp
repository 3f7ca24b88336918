#pragma once
// PublishingStore: the open vault's publish settings (repository, branch, token, last deploy),
// the site builds into a folder, the deploys to GitHub Pages and the GitHub sign-in, with the
// status the publish panel shows for them, and the open note's marks (whether it goes into the
// published site and how the site builder may enhance it), which it keeps in the note's
// frontmatter through the owner's editing session.
//
// Threading: every member runs on the main thread, and every change is delivered there. Builds,
// deploys and sign-in run on threads of their own that the store owns; when it goes (or when the
// owner asks, `stopJobs`) they are asked to stop and joined. What a job reports comes back as
// one of the owner's posted operations, which the owner drops once it has gone; the store adds its
// own liveness token, so nothing of it runs once it is gone. The
// settings are saved on the owner's worker, in order. A deploy or sign-in records its commit,
// time or token for the vault it started for, whichever vault is open when it ends.
#include "app/model/background_jobs.hpp"
#include "app/model/keyring.hpp"
#include "app/model/serial_worker.hpp"
#include "app/model/store_owner.hpp"
#include "app/model/subscription.hpp"
#include "kit/ai/enhance_planner.hpp"
#include "kit/markdown/frontmatter.hpp"
#include "kit/pages/resources.hpp"
#include "kit/publish/publish_settings.hpp"
#include "kit/support/environment.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace welmora {

class EditingSession;

// How publishing, deploying and signing in to GitHub report to the publish panel.
struct PublishStatus {
    enum class Kind { running, success, failure, idle };
    Kind kind = Kind::idle;
    std::string message;             // empty when idle
    std::optional<std::string> url;  // success only: the live site's address when known

    static PublishStatus running(std::string message) { return {Kind::running, std::move(message), {}}; }
    static PublishStatus success(std::string message, std::optional<std::string> url = std::nullopt) {
        return {Kind::success, std::move(message), std::move(url)};
    }
    static PublishStatus failure(std::string message) { return {Kind::failure, std::move(message), {}}; }
    static PublishStatus idle() { return {}; }
    friend bool operator==(const PublishStatus&, const PublishStatus&) = default;
};

class PublishingStore {
public:
    // What changed: the settings, the status, whether a sign-in waits, the sign-in's code,
    // whether the open note is marked published.
    enum class Change { config, status, githubConnecting, githubUserCode, notePublished };

    using Date = std::chrono::system_clock::time_point;

    // What the store asks its owner about the open vault.
    class Host {
    public:
        // The open vault's folder; absent without a vault.
        virtual std::optional<std::filesystem::path> vaultRoot() const = 0;
        // The open vault's id; empty without a vault.
        virtual const std::string& vaultID() const = 0;
        // The plan hook of a site build of the open vault; none without a language model.
        virtual EnhancePlanHook enhancePlanner() const = 0;

    protected:
        ~Host() = default;
    };

    // What the store takes from its owner.
    struct Context {
        // What a job reports runs as one of its posted operations; a mark is written in one of
        // its operations.
        StoreOwner& owner;
        Host& host;
        // The open note, whose text holds its marks.
        EditingSession& editing;
        // Where the settings are saved, in order.
        SerialWorker& worker;
        std::function<Date()> clock;
        // Where the GitHub addresses, the sign-in's client id and the home folder are read.
        Environment environment;
        ResourceBundle resources{std::nullopt};
        // Opens a web address in the user's browser: the sign-in's verification page.
        std::function<void(std::string)> openURL;
        // The keyring that holds the tokens of `settings`; null when the settings keep their
        // tokens elsewhere.
        std::shared_ptr<Keyring> keyring;
    };

    // `settings` loads and saves each vault's publish settings; its saves run on the worker.
    PublishingStore(Context context, PublishConfigStore settings);
    ~PublishingStore();
    PublishingStore(const PublishingStore&) = delete;
    PublishingStore& operator=(const PublishingStore&) = delete;

    // Calls `fn` after each change, once the owner's operation under way ends (see hold).
    Subscription observe(std::function<void(Change)> fn);
    // The owner's operations: the changes made meanwhile are delivered when the outermost ends.
    void hold() { signal_.hold(); }
    void release() { signal_.release(); }

    // ---- state ----
    const PublishConfig& publishConfig() const { return publishConfig_; }
    const PublishStatus& publishStatus() const { return publishStatus_; }
    bool githubConnecting() const { return githubConnecting_; }
    const std::optional<std::string>& githubUserCode() const { return githubUserCode_; }
    // Where each vault's settings are kept; safe to copy to any thread.
    const PublishConfigStore& settings() const { return settings_; }

    // ---- the owner's events ----
    // A vault was opened with the settings read for it (absent: the settings stay as they are).
    // The keyring may have answered for its token since they were read. The previous vault's
    // publish result goes; a build or deploy under way goes on reporting.
    void vaultOpened(std::optional<PublishConfig> config);
    // The keyring's answer for `account` changed: the open vault's token follows it, unless the
    // user typed one since the vault opened (that one is on its way to the keyring and stands).
    void keyringChanged(const std::string& account);
    // Asks every build, deploy and sign-in to stop and waits for them.
    void stopJobs() { jobs_.stopAll(); }
    // The editor's text was replaced (a note loaded, or its file taken in): whether the open note
    // is published is read again from it.
    void noteTextReplaced();

    // ---- the open note's marks ----
    // Whether the open note is marked published ("published" in its frontmatter).
    bool isCurrentNotePublished() const { return isCurrentNotePublished_; }
    // The open note's enhance mode, read from the editor's current text.
    EnhanceMode currentEnhanceMode() const;
    // Flips the open note's "published" frontmatter key and saves the note; the editor reloads
    // the new text. When the save fails nothing changes but the status ("Save failed: …").
    // While the conflict banner waits for an answer, so does this (and `setEnhanceMode`).
    void togglePublished();
    // Writes the open note's "enhance" key ("false", "true", "ai") and saves, as above.
    void setEnhanceMode(EnhanceMode mode);

    // ---- operations ----
    // Each runs on a thread of its own and reports in `publishStatus` only; `publishConfig`
    // changes only while the vault a deploy or sign-in started for is still the open one.
    //
    // Builds the open vault's site (the notes marked published) into `folder`, replacing an
    // earlier build there; a folder the build may not empty is refused and left as it was.
    void publishToFolder(const std::filesystem::path& folder);
    // Builds the site into a private staging folder and publishes it to the GitHub Pages branch
    // of the open vault's settings; the staging folder is removed on every path.
    void deployToGitHub();
    // Signs in to GitHub with the device flow: the code to type shows in `githubUserCode`, the
    // verification page opens in the browser (https only, or http on 127.0.0.1), and the token
    // is stored. Ignored while a sign-in waits.
    void connectGitHub();
    // The publish panel's edits of the repository, branch and token: each is published at once
    // and saved for the open vault (an empty token removes the stored one). With no vault open
    // an edit stays in memory: no vault id names it, so nothing is stored.
    void setPublishRepo(std::string repo);
    void setPublishBranch(std::string branch);
    void setPublishToken(std::string token);
    // Sign-in is set up: a client id of Welmora's GitHub OAuth App is configured.
    bool githubSignInConfigured() const;
    // GitHub's device-verification page as a user types it: host and path, without the scheme.
    std::string githubDevicePage() const;

    void setPublishStatus(PublishStatus status);
    // Applies `change` to the stored settings of `vaultID` and, while that vault is the open
    // one, to `publishConfig`.
    void recordPublishConfig(const std::string& vaultID, std::function<void(PublishConfig&)> change);
    // Applies the panel's `change` to `publishConfig` and saves it while a vault is open.
    void editPublishConfig(const std::function<void(PublishConfig&)>& change);

private:
    using Hold = StoreHold<PublishingStore>;
    template <typename T>
    void set(Change change, T& member, T value);
    void changed(Change change);
    // Runs a step on the main thread as one of the owner's operations, unless the owner or the
    // store has gone meanwhile. Made on the main thread; called from any.
    std::function<void(std::function<void()>)> poster() const;
    // Sets a frontmatter key in the editor's current text, saves it and reloads the editor with
    // it; false when the save failed (then nothing changed).
    bool writeFrontmatterKey(std::string_view key, std::string_view value);

    Context context_;
    PublishConfigStore settings_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    HeldSignal<Change> signal_;

    PublishConfig publishConfig_{"", "", std::string(defaultPublishBranch), ""};
    // The open vault's token was typed here since its settings were read: the keyring's late
    // answer for it no longer replaces what the user typed.
    bool publishTokenTyped_ = false;
    PublishStatus publishStatus_;
    bool githubConnecting_ = false;
    std::optional<std::string> githubUserCode_;
    bool isCurrentNotePublished_ = false;

    // Last: asked to stop and joined first when the store goes.
    BackgroundJobs jobs_;
};

}  // namespace welmora
