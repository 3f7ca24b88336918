/*
 * Gathers what the graph tab and the full-size graph share. The identity key strings together
 * scope, tag setting, selected path and note count. GraphSlot compares it with the key it shows to
 * choose between a new web view and a payload update. A new web view sits under an opaque spinner
 * overlay until its load finishes and a first frame is drawn; the shared page_ token lets that
 * late callback reach the slot only while the same page lives. ScopePicker and TagsSwitch turn
 * widget signals into a plain bool callback.
 */
#include "app/ui/graph/graph_panel.hpp"

#include "app/ui/first_paint.hpp"
#include "kit/vault/vault.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

namespace welmora {

namespace {

constexpr std::string_view kTagPrefix = "tag:";

}  // namespace

std::string graphIdentityKey(bool vaultScope, bool showTags, const std::optional<Note>& selected, std::size_t noteCount) {
    std::string key;
    // Each part ends with '#', and no selection leaves its part empty: vault scope, tags on, no
    // selection and 7 notes give true#true##7.
    key += vaultScope ? "true#" : "false#";
    key += showTags ? "true#" : "false#";
    if (selected) key += selected->relativePath;
    key += '#';
    key += std::to_string(noteCount);
    return key;
}

std::string graphIdentityKey(const VaultSession& session, const EditingSession& editing, bool vaultScope, bool showTags) {
    // Without a vault the count is 0.
    const std::size_t count = session.vault() ? session.vault()->notes().size() : 0;
    return graphIdentityKey(vaultScope, showTags, editing.selectedNote(), count);
}

void selectGraphNode(NavigationStore& navigation, EditingSession& editing, const std::string& id) {
    // Example: "tag:project" selects the tag project, while "Notes/a.md" selects that note by its
    // path.
    if (id.starts_with(kTagPrefix))
        navigation.selectTag(id.substr(kTagPrefix.size()));
    else
        editing.selectByPath(id);
}

ScopePicker::ScopePicker(bool vaultScope, std::function<void(bool)> changed) : changed_(std::move(changed)) {
    box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_add_css_class(box_, "linked");
    gtk_box_set_homogeneous(GTK_BOX(box_), TRUE);
    thisNote_ = gtk_toggle_button_new_with_label("This note");
    wholeVault_ = gtk_toggle_button_new_with_label("Whole vault");
    // Grouping makes the toggles exclusive, so at most one is active; the next line activates the
    // starting one.
    gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(wholeVault_), GTK_TOGGLE_BUTTON(thisNote_));
    // Set before the toggled handler is connected, so the starting scope is not reported to
    // changed.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(vaultScope ? wholeVault_ : thisNote_), TRUE);
    // Narrower than its labels, a toggle shortens its label rather than widening its column.
    for (GtkWidget* button : {thisNote_, wholeVault_}) {
        // The child is checked before the cast, since only a label can be ellipsized.
        if (GtkWidget* label = gtk_button_get_child(GTK_BUTTON(button)); label && GTK_IS_LABEL(label))
            gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        gtk_box_append(GTK_BOX(box_), button);
    }
    // The group raises one toggle for each switch: the whole-vault button alone reports it.
    signals_.connect<&ScopePicker::toggled>(wholeVault_, "toggled", this);
}

void ScopePicker::toggled(GtkToggleButton* button) {
    if (changed_) changed_(gtk_toggle_button_get_active(button));
}

TagsSwitch::TagsSwitch(bool showTags, bool spread, std::function<void(bool)> changed) : changed_(std::move(changed)) {
    box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* label = gtk_label_new("Show tags");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_hexpand(label, spread);
    switch_ = gtk_switch_new();
    // Set before notify::active is connected, so the starting state is not reported to changed.
    gtk_switch_set_active(GTK_SWITCH(switch_), showTags);
    gtk_widget_set_valign(switch_, GTK_ALIGN_CENTER);
    // The switch is named by the text beside it for assistive technology.
    gtk_accessible_update_relation(GTK_ACCESSIBLE(switch_), GTK_ACCESSIBLE_RELATION_LABELLED_BY, label, nullptr, -1);
    gtk_box_append(GTK_BOX(box_), label);
    gtk_box_append(GTK_BOX(box_), switch_);
    signals_.connect<&TagsSwitch::flipped>(switch_, "notify::active", this);
}

void TagsSwitch::flipped(GObject* widget, GParamSpec*) {
    if (changed_) changed_(gtk_switch_get_active(GTK_SWITCH(widget)));
}

GraphSlot::GraphSlot() {
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(box_, TRUE);
    gtk_widget_set_vexpand(box_, TRUE);
    overlay_ = gtk_overlay_new();
    gtk_widget_set_hexpand(overlay_, TRUE);
    gtk_widget_set_vexpand(overlay_, TRUE);
    gtk_box_append(GTK_BOX(box_), overlay_);
    // Opaque, in the colours of a view: it hides the web view's blank area until the page shows.
    waiting_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(waiting_, "view");
    spinner_ = gtk_spinner_new();
    gtk_widget_set_size_request(spinner_, 32, 32);
    gtk_widget_set_halign(spinner_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(spinner_, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(spinner_, TRUE);
    gtk_box_append(GTK_BOX(waiting_), spinner_);
    gtk_widget_set_visible(waiting_, FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), waiting_);
}

// Resetting page_ first expires the token, so a frame callback still pending cannot reach the slot
// being destroyed.
GraphSlot::~GraphSlot() { page_.reset(); }

void GraphSlot::show(const std::string& key, std::string json, std::function<void(const std::string&)> onSelectNode) {
    // A new page is built when there is none or the key differs; otherwise only the payload below
    // goes to the existing view.
    if (!view_ || key != key_) {
        // Drops any old view and its load handler; it also hides the spinner, which the lines
        // below show again.
        clear();
        view_ = std::make_unique<GraphView>();
        key_ = key;
        GtkWidget* web = view_->widget();
        gtk_widget_set_hexpand(web, TRUE);
        gtk_widget_set_vexpand(web, TRUE);
        gtk_overlay_set_child(GTK_OVERLAY(overlay_), web);
        // The web view stays mapped under the spinner, so it loads and draws meanwhile.
        page_ = std::make_shared<GraphSlot*>(this);
        gtk_widget_set_visible(waiting_, TRUE);
        gtk_spinner_set_spinning(GTK_SPINNER(spinner_), TRUE);
        pageSignals_.connect<&GraphSlot::loadChanged>(web, "load-changed", this);
    }
    view_->update({.json = std::move(json), .onSelectNode = std::move(onSelectNode)});
}

void GraphSlot::loadChanged(WebKitWebView* view, WebKitLoadEvent event) {
    // Only a finished load leads to hiding the spinner.
    if (event != WEBKIT_LOAD_FINISHED) return;
    // A weak copy holds no share of the token: if clear() or the destructor resets page_ before
    // the frame, lock() fails and nothing runs.
    std::weak_ptr<GraphSlot*> page = page_;
    afterFirstFrame(GTK_WIDGET(view), [page] {
        if (auto slot = page.lock()) (*slot)->pageDrawn();
    });
}

void GraphSlot::pageDrawn() {
    gtk_spinner_set_spinning(GTK_SPINNER(spinner_), FALSE);
    gtk_widget_set_visible(waiting_, FALSE);
}

// The overlay's visibility is the waiting state; no separate flag is kept.
bool GraphSlot::waitingForPage() const { return gtk_widget_get_visible(waiting_); }

void GraphSlot::clear() {
    // Without a view the spinner is already hidden, so there is nothing to undo.
    if (!view_) return;
    // The handler goes before the view, so no load event of the dropped web view reaches
    // loadChanged.
    pageSignals_.disconnectAll();
    page_.reset();
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), nullptr);
    view_.reset();
    key_.clear();
    pageDrawn();
}

}  // namespace welmora
