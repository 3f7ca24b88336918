/*
 * Builds and drives the inspector's publish tab: a scrolled column holding the note's publish mark
 * and enhance mode, the GitHub Pages sign-in and fields, the publish and deploy buttons, and a
 * status banner. The constructor builds the widgets, adds the window's deploy action, and
 * subscribes to the publishing store, the editing session and the vault session. Every change runs
 * refresh(), which copies the model into the widgets while updating_ is set, so the widgets' own
 * signal handlers do not write it back. User edits go straight to the store, then refresh. A new
 * outcome is scrolled into view by a one-shot handler on the frame clock's layout phase, and
 * detach() undoes the subscriptions and the action.
 */
#include "app/ui/publish/publish_view.hpp"

#include "app/ui/accelerators.hpp"
#include "app/ui/publish/publish_texts.hpp"
#include "app/ui/view_binding.hpp"
#include "kit/vault/vault.hpp"

#include <adwaita.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

namespace welmora {

namespace {

constexpr const char* kLiveSiteTooltip = "Open the live site (Pages may take a minute to build on the first deploy)";

// kModes and kModeLabels are parallel arrays of three. A segment's index names its label, is
// stored on its button, and maps back to a mode in enhanceToggled, enhanceButton and refresh.
constexpr EnhanceMode kModes[] = {EnhanceMode::off, EnhanceMode::structure, EnhanceMode::ai};
constexpr const char* kModeLabels[] = {"Off", "Structure", "AI"};

// The banner's rounded, faintly filled background.
void installStyle() {
    // The provider is added once per process to the default display. Without a display the flag
    // stays false, so a later call tries again.
    static bool installed = false;
    if (installed) return;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider,
                                    ".publish-banner { background-color: alpha(currentColor, 0.07);"
                                    " border-radius: 6px; padding: 8px; }",
                                    -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The display keeps its own reference to the provider, so this one is dropped.
    g_object_unref(provider);
    installed = true;
}

// A left-aligned label in the caption font; `dim` gives the secondary style. Markup only for
// the fixed texts that show code or bold parts.
GtkWidget* captionLabel(const char* text, bool dim, bool markup = false) {
    // The label starts empty, and only markup=true parses tags; any other text is shown literally.
    GtkWidget* label = gtk_label_new(nullptr);
    if (markup)
        gtk_label_set_markup(GTK_LABEL(label), text);
    else
        gtk_label_set_text(GTK_LABEL(label), text);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    // Word-or-character wrapping lets long unbroken text, such as a code or an address, break
    // inside a word when no space fits.
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_widget_set_halign(label, GTK_ALIGN_FILL);
    gtk_widget_add_css_class(label, "caption");
    if (dim) gtk_widget_add_css_class(label, "dim-label");
    return label;
}

GtkWidget* heading(const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_add_css_class(label, "caption-heading");
    gtk_widget_add_css_class(label, "dim-label");
    return label;
}

GtkWidget* column(int spacing) { return gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing); }
GtkWidget* row(int spacing) { return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, spacing); }

GtkWidget* fieldLabel(const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    return label;
}

// A field that takes the width it is given: it shrinks with the inspector (to a few
// characters) rather than asking for the toolkit's default width.
GtkWidget* entry(const char* placeholder) {
    GtkWidget* field = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(field), placeholder);
    // A width of 4 characters keeps the minimum small, while hexpand still lets the field fill the
    // space it is given.
    gtk_editable_set_width_chars(GTK_EDITABLE(field), 4);
    gtk_widget_set_hexpand(field, TRUE);
    return field;
}

std::string entryText(GtkWidget* field) { return gtk_editable_get_text(GTK_EDITABLE(field)); }

void setEntryText(GtkWidget* field, const std::string& text) {
    // Only a real change: setting the same text would move the cursor while the user types.
    if (entryText(field) != text) gtk_editable_set_text(GTK_EDITABLE(field), text.c_str());
}

// Compares the label's current C string with the new text and sets it only on a difference.
void setLabelText(GtkWidget* label, const std::string& text) {
    if (gtk_label_get_text(GTK_LABEL(label)) != text) gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

}  // namespace

// The same as the four-argument form, with default tab services.
GtkWidget* makePublishView(AppModel& model, GtkWindow* window, const FrameServices& services) {
    return makePublishView(model, window, services, PublishViewServices{});
}

GtkWidget* makePublishView(AppModel& model, GtkWindow* window, const FrameServices& services, PublishViewServices own) {
    // The view is handed to attachView, and the answer is its root widget; of() later finds the
    // view from that widget.
    return attachView(std::make_unique<PublishView>(model, window, services, std::move(own)))->root();
}

PublishView* PublishView::of(GtkWidget* widget) { return attachedView<PublishView>(widget); }

PublishView::PublishView(AppModel& model, GtkWindow* window, FrameServices services, PublishViewServices own)
    : model_(model), publishing_(model.publishing()), window_(window), services_(std::move(services)), own_(std::move(own)) {
    // A weak pointer makes GObject set window_ to null when the window is finalized, which is why
    // the rest of the code checks window_ before using it.
    if (window_) g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    installStyle();
    // build() comes before installAction() and the subscriptions, so every widget exists before
    // any refresh runs.
    build();
    installAction();
    // The publishing state and the open note's marks; the open note's text; whether a vault is
    // open.
    publishingSubscription_ = publishing_.observe([this](PublishingStore::Change) { refresh(); });
    // Only the four editing changes that can alter the note, its text or its marks refresh the
    // tab.
    noteSubscription_ = model_.editing().observe([this](EditingSession::Change change) {
        using Change = EditingSession::Change;
        switch (change) {
            case Change::selectedNote:
            case Change::editorContent:
            case Change::isDirty:
            case Change::stats: refresh(); break;
            default: break;
        }
    });
    // A vault change matters because the publish button depends on model_.vault().
    vaultSubscription_ = model_.session().observe([this](VaultSession::Change change) {
        if (change == VaultSession::Change::vault) refresh();
    });
    // The first refresh puts the widgets, and the action's enabled state, in step with the model.
    refresh();
}

PublishView::~PublishView() { detach(); }

void PublishView::detach() {
    // detached_ is set first, so any refresh reached during teardown returns before it touches
    // widgets that are going.
    detached_ = true;
    stopWaitingForLayout();
    publishingSubscription_.cancel();
    noteSubscription_.cancel();
    vaultSubscription_.cancel();
    if (window_) {
        // A newer tab may have put its own action in place of this one's: that one stays.
        GAction* current = g_action_map_lookup_action(G_ACTION_MAP(window_), kDeployActionName);
        // Adding an action with a name that is already in the map replaces the old one, so the
        // action is removed only when the map still holds this tab's.
        if (action_ && current == G_ACTION(action_)) g_action_map_remove_action(G_ACTION_MAP(window_), kDeployActionName);
        // The weak pointer is removed before window_ is cleared, so GObject no longer writes into
        // this object.
        g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        window_ = nullptr;
    }
    if (action_) {
        // Disconnects handlers whose data is this view, then drops the reference taken in
        // installAction.
        g_signal_handlers_disconnect_by_data(action_, this);
        g_object_unref(action_);
        action_ = nullptr;
    }
}

// A linear search over the three modes; answers nullptr for a mode that is not among them.
GtkWidget* PublishView::enhanceButton(EnhanceMode mode) const {
    for (int i = 0; i < 3; ++i) {
        if (kModes[i] == mode) return enhanceButtons_[i];
    }
    return nullptr;
}

// ---- layout ----

void PublishView::build() {
    GtkWidget* content = column(18);
    gtk_widget_set_margin_top(content, 12);
    gtk_widget_set_margin_bottom(content, 12);
    gtk_widget_set_margin_start(content, 12);
    gtk_widget_set_margin_end(content, 12);
    gtk_box_append(GTK_BOX(content), buildNoteSection());
    gtk_box_append(GTK_BOX(content), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
    gtk_box_append(GTK_BOX(content), buildRepoSection());
    gtk_box_append(GTK_BOX(content), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
    gtk_box_append(GTK_BOX(content), buildActionsSection());
    gtk_box_append(GTK_BOX(content), buildBanner());

    root_ = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(root_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(root_), FALSE);  // the indicator always shows
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(root_), content);
    gtk_widget_set_vexpand(root_, TRUE);

    // The deploy action follows whether the tab is on screen; an outcome that came while it was
    // not is scrolled into view when it shows.
    signals_.connect(root_, "map", [this] {
        refresh();
        waitForLayout();
    });
    signals_.connect(root_, "unmap", [this] {
        stopWaitingForLayout();
        refresh();
    });
}

GtkWidget* PublishView::buildNoteSection() {
    GtkWidget* section = column(10);
    gtk_box_append(GTK_BOX(section), heading("This note"));

    GtkWidget* label = column(2);
    GtkWidget* title = gtk_label_new("Include in published site");
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_box_append(GTK_BOX(label), title);
    // Markup is on here only so that <tt> shows the frontmatter key in monospace.
    gtk_box_append(GTK_BOX(label), captionLabel("Sets <tt>published: true</tt> in this note\u2019s frontmatter.", true, true));
    publishedCheck_ = gtk_check_button_new();
    gtk_check_button_set_child(GTK_CHECK_BUTTON(publishedCheck_), label);
    signals_.connect<&PublishView::publishedToggled>(publishedCheck_, "toggled", this);
    gtk_box_append(GTK_BOX(section), publishedCheck_);

    // The picker stands below its label, so its three segments keep the whole width.
    GtkWidget* enhance = column(4);
    GtkWidget* picker = column(6);
    gtk_box_append(GTK_BOX(picker), fieldLabel("Enhance"));
    GtkWidget* segments = row(0);
    gtk_widget_set_halign(segments, GTK_ALIGN_START);
    gtk_widget_add_css_class(segments, "linked");
    for (int i = 0; i < 3; ++i) {
        GtkWidget* button = gtk_toggle_button_new_with_label(kModeLabels[i]);
        // Grouping each later segment with the first makes the three exclusive, so turning one on
        // turns the others off.
        if (i > 0) gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(button), GTK_TOGGLE_BUTTON(enhanceButtons_[0]));
        // The segment's index is stored on the button and read back in enhanceToggled.
        g_object_set_data(G_OBJECT(button), "welmora-enhance-mode", GINT_TO_POINTER(i));
        signals_.connect<&PublishView::enhanceToggled>(button, "toggled", this);
        enhanceButtons_[i] = button;
        gtk_box_append(GTK_BOX(segments), button);
    }
    gtk_box_append(GTK_BOX(picker), segments);
    gtk_box_append(GTK_BOX(enhance), picker);
    gtk_box_append(GTK_BOX(enhance), captionLabel("Structure splits a long note into a TOC + collapsible sections; AI adds "
                                             "summaries (needs an Anthropic key).",
                                             true));
    gtk_box_append(GTK_BOX(section), enhance);
    return section;
}

GtkWidget* PublishView::buildRepoSection() {
    GtkWidget* section = column(8);
    gtk_box_append(GTK_BOX(section), heading("GitHub Pages"));

    GtkWidget* signIn = row(8);
    signInButton_ = gtk_button_new();
    GtkWidget* signInContent = row(6);
    gtk_box_append(GTK_BOX(signInContent), gtk_image_new_from_icon_name("dialog-password-symbolic"));
    signInLabel_ = gtk_label_new("Connect GitHub");
    gtk_box_append(GTK_BOX(signInContent), signInLabel_);
    gtk_button_set_child(GTK_BUTTON(signInButton_), signInContent);
    // Clicks are possible only while refresh leaves the button sensitive: sign-in is configured
    // and no connection is under way.
    signals_.connect(signInButton_, "clicked", [this] { publishing_.connectGitHub(); });
    gtk_box_append(GTK_BOX(signIn), signInButton_);
    signInSpinner_ = gtk_spinner_new();
    gtk_box_append(GTK_BOX(signIn), signInSpinner_);
    gtk_box_append(GTK_BOX(section), signIn);

    userCodeLabel_ = captionLabel("", false);
    gtk_label_set_selectable(GTK_LABEL(userCodeLabel_), TRUE);  // so the code can be copied
    gtk_box_append(GTK_BOX(section), userCodeLabel_);

    setupCaption_ = captionLabel("One-click sign-in needs the Client ID of a GitHub OAuth App with Device Flow: start "
                            "Welmora with <tt>WELMORA_GITHUB_CLIENT_ID</tt> set to it. Until then, paste a token "
                            "below.",
                            true, true);
    gtk_box_append(GTK_BOX(section), setupCaption_);

    GtkWidget* fields = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(fields), 8);
    gtk_grid_set_column_spacing(GTK_GRID(fields), 8);
    repoEntry_ = entry("owner/repo");
    branchEntry_ = entry("gh-pages");
    tokenEntry_ = entry("ghp_\u2026");
    // The password purpose goes with the hidden text, which refresh shows or hides according to
    // revealToken_.
    gtk_entry_set_input_purpose(GTK_ENTRY(tokenEntry_), GTK_INPUT_PURPOSE_PASSWORD);
    for (GtkWidget* field : {repoEntry_, branchEntry_, tokenEntry_}) {
        // The three fields share one handler, and fieldEdited tells them apart by the widget.
        signals_.connect<&PublishView::fieldEdited>(field, "changed", this);
    }

    revealButton_ = gtk_button_new_with_label("Show");
    gtk_widget_set_valign(revealButton_, GTK_ALIGN_CENTER);
    // The flag is flipped here, and refresh applies it to the field's visibility and to the
    // button's label.
    signals_.connect(revealButton_, "clicked", [this] {
        revealToken_ = !revealToken_;
        refresh();
    });
    GtkWidget* token = row(6);
    gtk_box_append(GTK_BOX(token), tokenEntry_);
    gtk_box_append(GTK_BOX(token), revealButton_);

    gtk_grid_attach(GTK_GRID(fields), fieldLabel("Repo"), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(fields), repoEntry_, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(fields), fieldLabel("Branch"), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(fields), branchEntry_, 1, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(fields), fieldLabel("Token"), 0, 2, 1, 1);
    gtk_grid_attach(GTK_GRID(fields), token, 1, 2, 1, 1);
    gtk_box_append(GTK_BOX(section), fields);

    tokenCaption_ = captionLabel("Token needs <tt>repo</tt> scope. Stored in your keyring, scoped to this vault.", true, true);
    gtk_box_append(GTK_BOX(section), tokenCaption_);
    return section;
}

GtkWidget* PublishView::buildActionsSection() {
    GtkWidget* section = column(8);
    // The two buttons stand one above the other, each the inspector's width: side by side they
    // are wider than the inspector.
    GtkWidget* buttons = column(6);
    publishButton_ = gtk_button_new_with_label("Publish to folder\u2026");
    signals_.connect(publishButton_, "clicked", [this] { chooseFolderAndPublish(); });
    gtk_box_append(GTK_BOX(buttons), publishButton_);
    deployButton_ = gtk_button_new_with_label("Deploy to GitHub");
    gtk_widget_add_css_class(deployButton_, "suggested-action");
    // The tooltip adds whatever accelerator is bound to win.deploy.
    gtk_widget_set_tooltip_text(deployButton_, tooltipWithAccelerator("Deploy to GitHub", acceleratorOf("win.deploy")).c_str());
    // Not bound to the window action: the button is usable whenever a deploy may start, while
    // the action also needs the tab on screen.
    signals_.connect(deployButton_, "clicked", [this] { deploy(); });
    gtk_box_append(GTK_BOX(buttons), deployButton_);
    gtk_box_append(GTK_BOX(section), buttons);

    // Starts empty; refresh shows it only when a last-deploy text exists.
    lastDeployLabel_ = captionLabel("", true);
    gtk_box_append(GTK_BOX(section), lastDeployLabel_);
    return section;
}

GtkWidget* PublishView::buildBanner() {
    banner_ = column(6);
    gtk_widget_add_css_class(banner_, "publish-banner");
    gtk_widget_set_hexpand(banner_, TRUE);

    GtkWidget* first = row(8);
    bannerSpinner_ = gtk_spinner_new();
    gtk_widget_set_valign(bannerSpinner_, GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(first), bannerSpinner_);
    bannerIcon_ = gtk_image_new();
    gtk_widget_set_valign(bannerIcon_, GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(first), bannerIcon_);
    bannerMessage_ = captionLabel("", true);  // the model's text, shown as it is
    gtk_widget_set_hexpand(bannerMessage_, TRUE);
    gtk_label_set_selectable(GTK_LABEL(bannerMessage_), TRUE);
    gtk_box_append(GTK_BOX(first), bannerMessage_);
    gtk_box_append(GTK_BOX(banner_), first);

    liveSiteLink_ = gtk_button_new();
    GtkWidget* link = row(4);
    GtkWidget* address = gtk_label_new("");
    // Middle ellipsizing keeps both the start and the end of a long address visible.
    gtk_label_set_ellipsize(GTK_LABEL(address), PANGO_ELLIPSIZE_MIDDLE);
    gtk_widget_add_css_class(address, "caption");
    gtk_box_append(GTK_BOX(link), address);
    gtk_box_append(GTK_BOX(link), gtk_image_new_from_icon_name("adw-external-link-symbolic"));
    gtk_button_set_child(GTK_BUTTON(liveSiteLink_), link);
    gtk_widget_add_css_class(liveSiteLink_, "link");
    gtk_widget_add_css_class(liveSiteLink_, "flat");
    gtk_widget_set_halign(liveSiteLink_, GTK_ALIGN_START);
    gtk_widget_set_tooltip_text(liveSiteLink_, kLiveSiteTooltip);
    // The address label is kept as object data, so refresh can reach it to set the URL.
    g_object_set_data(G_OBJECT(liveSiteLink_), "welmora-address-label", address);
    signals_.connect(liveSiteLink_, "clicked", [this] { openLiveSite(); });
    gtk_box_append(GTK_BOX(banner_), liveSiteLink_);
    return banner_;
}

// ---- the banner in view ----

// The banner stands last in the column, below the fold whenever the tab is higher than the
// inspector: each new outcome is scrolled into view, once the tab has been laid out with it.
void PublishView::revealBanner() {
    // The request stays pending until a layout pass scrolls the banner into view. If the tab is
    // not mapped, the map handler retries.
    revealPending_ = true;
    waitForLayout();
}

void PublishView::waitForLayout() {
    // Nothing happens when no reveal is pending, when a handler is already waiting (a second
    // reveal reuses it), or when the tab is off screen.
    if (!revealPending_ || layoutHandler_ || !gtk_widget_get_mapped(root_)) return;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(root_);
    // Without a frame clock the reveal stays pending for the next map.
    if (!clock) return;
    // After the window's own handler, which lays the window out: the banner's place is known.
    layoutClock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    layoutHandler_ = g_signal_connect_after(clock, "layout", G_CALLBACK(&PublishView::laidOut), this);
    // Requesting the layout phase makes the handler run on the next frame even when nothing else
    // schedules one.
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
}

void PublishView::stopWaitingForLayout() {
    // layoutClock_ and layoutHandler_ are set and cleared together; a null clock means no wait is
    // in progress.
    if (!layoutClock_) return;
    g_signal_handler_disconnect(layoutClock_, layoutHandler_);
    g_object_unref(layoutClock_);
    layoutClock_ = nullptr;
    layoutHandler_ = 0;
}

void PublishView::laidOut(GdkFrameClock*, gpointer data) {
    auto* view = static_cast<PublishView*>(data);
    // Disconnecting first makes the handler run once per request.
    view->stopWaitingForLayout();
    // A hidden banner means an idle status, so there is nothing to scroll to.
    if (!gtk_widget_get_visible(view->banner_)) {
        view->revealPending_ = false;  // idle again: nothing to show
        return;
    }
    GtkWidget* viewport = gtk_scrolled_window_get_child(GTK_SCROLLED_WINDOW(view->root_));
    graphene_rect_t bounds;
    // When the bounds cannot be computed, revealPending_ stays true and the next map tries again.
    if (!viewport || !gtk_widget_compute_bounds(view->banner_, viewport, &bounds)) return;  // at the next map
    view->revealPending_ = false;
    // The banner with the column's padding around it; its top first when it is higher than the
    // tab.
    GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(view->root_));
    // The bounds are in the viewport's coordinates, so adding the scroll value gives the position
    // in the content. For example, scrolled 100 with the banner at 250 gives a top of 350, and the
    // range clamped into view is 338 to 350 + height + 12.
    const double top = gtk_adjustment_get_value(vertical) + bounds.origin.y;
    gtk_adjustment_clamp_page(vertical, top - 12, top + bounds.size.height + 12);
}

// ---- the user's changes ----

void PublishView::publishedToggled(GtkCheckButton*) {
    // Without this guard, refresh setting the check box would call togglePublished and flip the
    // mark again.
    if (updating_) return;
    // The store flips the mark whatever the box shows now.
    publishing_.togglePublished();
    refresh();
}

void PublishView::enhanceToggled(GtkToggleButton* button) {
    // In a group, the segment being turned off also emits toggled; only the segment turned on
    // acts.
    if (updating_ || !gtk_toggle_button_get_active(button)) return;
    const int index = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "welmora-enhance-mode"));
    publishing_.setEnhanceMode(kModes[index]);
    refresh();
}

void PublishView::fieldEdited(GtkEditable* field) {
    // setEntryText in refresh emits changed, and the guard keeps those echoes out of the store.
    if (updating_) return;
    // Each keystroke, paste or deletion is stored as it is: no trimming, no waiting.
    std::string text = gtk_editable_get_text(field);
    GtkWidget* widget = GTK_WIDGET(field);
    // Any field other than repo and branch is the token field.
    if (widget == repoEntry_) publishing_.setPublishRepo(std::move(text));
    else if (widget == branchEntry_) publishing_.setPublishBranch(std::move(text));
    else publishing_.setPublishToken(std::move(text));
}

// ---- the deploy action ----

namespace {

// The action's user data is the PublishView that installed it.
void activateDeploy(GSimpleAction*, GVariant*, gpointer view) { static_cast<PublishView*>(view)->deploy(); }

}  // namespace

void PublishView::installAction() {
    // With no window, or a window that is not an action map, action_ stays null, and refresh and
    // detach skip it.
    if (!window_ || !G_IS_ACTION_MAP(window_)) return;
    // Adds "win.deploy" to the window, deploying through this tab; the tab keeps a reference to
    // enable it and to remove it when the tab goes.
    static const GActionEntry entries[] = {
        {kDeployActionName, activateDeploy, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(window_), entries, G_N_ELEMENTS(entries), this);
    // Takes its own reference to the GSimpleAction the map just made, so that refresh can enable
    // it and detach can compare it and remove it.
    action_ = G_SIMPLE_ACTION(g_object_ref(g_action_map_lookup_action(G_ACTION_MAP(window_), kDeployActionName)));
}

bool PublishView::deployAllowed() const {
    // Deploying needs a ready configuration and no run in progress; the button, the action and
    // deploy() all use this test.
    return publishing_.publishConfig().isReady() && publishing_.publishStatus().kind != PublishStatus::Kind::running;
}

void PublishView::deploy() {
    // Checked again here because both the button and the action land in this method.
    if (!deployAllowed()) return;
    publishing_.deployToGitHub();
}

void PublishView::chooseFolderAndPublish() {
    // Without an open vault or a chooser service, nothing is asked.
    if (!model_.vault() || !services_.chooser) return;
    // The chooser starts in the vault's folder, never in the folder the program was started from.
    ChooserRequest request{ChooserRequest::Kind::saveFile, "Publish site", "", "_site", model_.vault()->root()};
    services_.chooser(window_, request,
                      [this, alive = std::weak_ptr<int>(alive_)](std::optional<std::filesystem::path> folder) {
                          // Cancelled, or the tab is gone: nothing happens.
                          if (!folder || !alive.lock()) return;
                          publishing_.publishToFolder(*folder);
                      });
}

void PublishView::openLiveSite() {
    const auto& status = publishing_.publishStatus();
    // Only a successful status with an address opens anything; the address must also pass
    // mayOpenLiveSite, and the openLink service must be set.
    if (status.kind != PublishStatus::Kind::success || !status.url) return;
    if (mayOpenLiveSite(*status.url) && own_.openLink) own_.openLink(*status.url);
}

// ---- state ----

void PublishView::refresh() {
    if (detached_) return;  // the widgets are going
    // updating_ stays set for the whole refresh, so the toggled and changed signals raised below
    // are ignored.
    updating_ = true;
    using Kind = PublishStatus::Kind;
    const auto& status = publishing_.publishStatus();
    const bool running = status.kind == Kind::running;
    const bool hasNote = model_.selectedNote().has_value();

    // This note.
    gtk_widget_set_sensitive(publishedCheck_, hasNote);
    gtk_check_button_set_active(GTK_CHECK_BUTTON(publishedCheck_), publishing_.isCurrentNotePublished());
    const EnhanceMode mode = publishing_.currentEnhanceMode();
    for (int i = 0; i < 3; ++i) {
        gtk_widget_set_sensitive(enhanceButtons_[i], hasNote);
        // Only the segment matching the store's mode is turned on, and the group turns the others
        // off; a mode outside kModes turns none on.
        if (kModes[i] == mode) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(enhanceButtons_[i]), TRUE);
    }

    // GitHub Pages.
    const PublishConfig& config = publishing_.publishConfig();
    // A stored token means the user has connected before, so the button offers to reconnect.
    const char* signIn = config.token.empty() ? "Connect GitHub" : "Reconnect GitHub";
    setLabelText(signInLabel_, signIn);
    // A button with content of its own is named for screen readers by what it says.
    gtk_accessible_update_property(GTK_ACCESSIBLE(signInButton_), GTK_ACCESSIBLE_PROPERTY_LABEL, signIn, -1);
    const bool configured = publishing_.githubSignInConfigured();
    gtk_widget_set_sensitive(signInButton_, configured && !publishing_.githubConnecting());
    gtk_widget_set_visible(signInSpinner_, publishing_.githubConnecting());
    gtk_spinner_set_spinning(GTK_SPINNER(signInSpinner_), publishing_.githubConnecting());
    const auto& code = publishing_.githubUserCode();
    gtk_widget_set_visible(userCodeLabel_, code.has_value());
    // Set as markup because userCodeMarkup escapes the server's code and page and bolds the code.
    if (code) gtk_label_set_markup(GTK_LABEL(userCodeLabel_), userCodeMarkup(*code, publishing_.githubDevicePage()).c_str());
    gtk_widget_set_visible(setupCaption_, !configured);
    setEntryText(repoEntry_, config.repo);
    setEntryText(branchEntry_, config.branch);
    // setEntryText leaves a field alone when its text already matches, so the cursor stays put
    // while the user types.
    setEntryText(tokenEntry_, config.token);
    gtk_entry_set_visibility(GTK_ENTRY(tokenEntry_), revealToken_);
    gtk_button_set_label(GTK_BUTTON(revealButton_), revealToken_ ? "Hide" : "Show");

    // Actions.
    gtk_widget_set_sensitive(publishButton_, model_.vault() != nullptr && !running);
    gtk_widget_set_sensitive(deployButton_, deployAllowed());
    if (action_) {
        // The window action is enabled only while the tab is mapped, and the map and unmap
        // handlers refresh to keep that current.
        g_simple_action_set_enabled(action_, deployAllowed() && gtk_widget_get_mapped(root_));
    }
    const auto lastDeploy = lastDeployText(config);
    gtk_widget_set_visible(lastDeployLabel_, lastDeploy.has_value());
    if (lastDeploy) setLabelText(lastDeployLabel_, *lastDeploy);

    // The status banner.
    gtk_widget_set_visible(banner_, status.kind != Kind::idle);
    gtk_widget_set_visible(bannerSpinner_, running);
    gtk_spinner_set_spinning(GTK_SPINNER(bannerSpinner_), running);
    gtk_widget_set_visible(bannerIcon_, status.kind == Kind::success || status.kind == Kind::failure);
    // Both classes are removed first, so a previous outcome's colour does not carry over to the
    // next one.
    gtk_widget_remove_css_class(bannerIcon_, "success");
    gtk_widget_remove_css_class(bannerIcon_, "warning");
    if (status.kind == Kind::success) {
        gtk_image_set_from_icon_name(GTK_IMAGE(bannerIcon_), "emblem-ok-symbolic");
        gtk_widget_add_css_class(bannerIcon_, "success");
    } else if (status.kind == Kind::failure) {
        gtk_image_set_from_icon_name(GTK_IMAGE(bannerIcon_), "dialog-warning-symbolic");
        gtk_widget_add_css_class(bannerIcon_, "warning");
    }
    setLabelText(bannerMessage_, status.message);
    // Only a status that differs from the last one shown is scrolled into view, so repeated
    // refreshes with the same outcome do not scroll again.
    if (shownStatus_ != status) {
        shownStatus_ = status;
        if (status.kind != Kind::idle) revealBanner();
    }
    const bool link = status.kind == Kind::success && status.url.has_value();
    gtk_widget_set_visible(liveSiteLink_, link);
    if (link) {
        auto* address = GTK_WIDGET(g_object_get_data(G_OBJECT(liveSiteLink_), "welmora-address-label"));
        setLabelText(address, *status.url);
        // The accessible name includes the address, since the button's content alone does not name
        // it.
        const std::string name = "Open the live site, " + *status.url;
        gtk_accessible_update_property(GTK_ACCESSIBLE(liveSiteLink_), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
        // An address that fails mayOpenLiveSite is shown but cannot be clicked; openLiveSite
        // checks it again.
        gtk_widget_set_sensitive(liveSiteLink_, mayOpenLiveSite(*status.url));
    }
    updating_ = false;
}

}  // namespace welmora
