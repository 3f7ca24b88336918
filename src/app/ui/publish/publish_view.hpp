#pragma once
// The inspector's publish tab: the note's publish mark, enhancement, the site's export and its deploy to GitHub Pages.
//
// The tab owns no data: it shows the publishing store's state and the open note's marks, and calls
// their operations. The one thing it writes is the open vault's Repo, Branch and Token, at each
// edit, through the publishing store. Deploy is the window action "win.deploy" (Shift+Ctrl+D), which the tab adds to the main
// window while it exists and enables only while it is on screen and its Deploy button may be used.
#include "app/model/app_model.hpp"
#include "app/ui/frame_services.hpp"
#include "app/ui/view_binding.hpp"
#include "app/ui/web/uri_launcher.hpp"

#include <memory>
#include <optional>


namespace welmora {

// The tab's ties to the system; tests replace them.
struct PublishViewServices {
    UriLauncher openLink = defaultUriLauncher();  // the status banner's live-site link
};


// The publish tab's deploy action, "win.deploy".
inline constexpr const char* kDeployActionName = "deploy";

// The column's widget; it lives as long as that widget. `window` is the main window.
GtkWidget* makePublishView(AppModel& model, GtkWindow* window, const FrameServices& services);
GtkWidget* makePublishView(AppModel& model, GtkWindow* window, const FrameServices& services,
                           PublishViewServices own);

// The widgets of a publish tab, for whoever needs to reach into it (its tests).
class PublishView {
public:
    // The tab made by makePublishView from its widget; null for another widget, or once the
    // widget was destroyed.
    static PublishView* of(GtkWidget* widget);

    PublishView(AppModel& model, GtkWindow* window, FrameServices services, PublishViewServices own);
    ~PublishView();
    PublishView(const PublishView&) = delete;
    PublishView& operator=(const PublishView&) = delete;

    GtkWidget* root() const { return root_; }
    GtkWidget* widget() const { return root_; }
    GtkWidget* publishedCheck() const { return publishedCheck_; }
    GtkWidget* enhanceButton(EnhanceMode mode) const;
    GtkWidget* signInButton() const { return signInButton_; }
    GtkWidget* signInLabel() const { return signInLabel_; }
    GtkWidget* signInSpinner() const { return signInSpinner_; }
    GtkWidget* userCodeLabel() const { return userCodeLabel_; }
    GtkWidget* signInSetupCaption() const { return setupCaption_; }
    GtkWidget* repoEntry() const { return repoEntry_; }
    GtkWidget* branchEntry() const { return branchEntry_; }
    GtkWidget* tokenEntry() const { return tokenEntry_; }
    GtkWidget* revealButton() const { return revealButton_; }
    GtkWidget* tokenCaption() const { return tokenCaption_; }
    GtkWidget* publishButton() const { return publishButton_; }
    GtkWidget* deployButton() const { return deployButton_; }
    GtkWidget* lastDeployLabel() const { return lastDeployLabel_; }
    GtkWidget* banner() const { return banner_; }
    GtkWidget* bannerIcon() const { return bannerIcon_; }
    GtkWidget* bannerSpinner() const { return bannerSpinner_; }
    GtkWidget* bannerMessage() const { return bannerMessage_; }
    GtkWidget* liveSiteLink() const { return liveSiteLink_; }

    // Shows every control as the model and the tab's own state say; sets the deploy action's
    // enabled state.
    void refresh();
    // The save chooser of "Publish to folder…"; a confirmed folder is built into.
    void chooseFolderAndPublish();
    // Deploys, when the Deploy button may be used.
    void deploy();

private:
    void build();
    GtkWidget* buildNoteSection();
    GtkWidget* buildRepoSection();
    GtkWidget* buildActionsSection();
    GtkWidget* buildBanner();
    void installAction();
    // The user's changes of the publish mark, the enhancement and the GitHub fields.
    void publishedToggled(GtkCheckButton* check);
    void enhanceToggled(GtkToggleButton* button);
    void fieldEdited(GtkEditable* field);
    // Lets go of the model and the window when the tab goes (with its widgets).
    void detach();
    // Scrolls the status banner into view once the tab is next laid out on screen: a new
    // outcome is never left below the fold.
    void revealBanner();
    void waitForLayout();
    void stopWaitingForLayout();
    static void laidOut(GdkFrameClock* clock, gpointer view);
    bool deployAllowed() const;
    void openLiveSite();

    AppModel& model_;
    PublishingStore& publishing_;
    GtkWindow* window_;  // weak: cleared when the window goes
    FrameServices services_;
    PublishViewServices own_;
    bool revealToken_ = false;
    // The status the banner shows, to tell a new one; and whether the banner waits to be
    // scrolled into view, on the frame clock's layout.
    std::optional<PublishStatus> shownStatus_;
    bool revealPending_ = false;
    GdkFrameClock* layoutClock_ = nullptr;
    gulong layoutHandler_ = 0;
    bool detached_ = false;
    bool updating_ = false;  // refresh() is setting controls: their signals are not the user's
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    GSimpleAction* action_ = nullptr;  // the deploy action this tab added
    Subscription publishingSubscription_;
    Subscription noteSubscription_;
    Subscription vaultSubscription_;

    GtkWidget* root_ = nullptr;
    GtkWidget* publishedCheck_ = nullptr;
    GtkWidget* enhanceButtons_[3] = {};
    GtkWidget* signInButton_ = nullptr;
    GtkWidget* signInLabel_ = nullptr;
    GtkWidget* signInSpinner_ = nullptr;
    GtkWidget* userCodeLabel_ = nullptr;
    GtkWidget* setupCaption_ = nullptr;
    GtkWidget* repoEntry_ = nullptr;
    GtkWidget* branchEntry_ = nullptr;
    GtkWidget* tokenEntry_ = nullptr;
    GtkWidget* revealButton_ = nullptr;
    GtkWidget* tokenCaption_ = nullptr;
    GtkWidget* publishButton_ = nullptr;
    GtkWidget* deployButton_ = nullptr;
    GtkWidget* lastDeployLabel_ = nullptr;
    GtkWidget* banner_ = nullptr;
    GtkWidget* bannerIcon_ = nullptr;
    GtkWidget* bannerSpinner_ = nullptr;
    GtkWidget* bannerMessage_ = nullptr;
    GtkWidget* liveSiteLink_ = nullptr;
    ViewSignals signals_;
};

}  // namespace welmora
