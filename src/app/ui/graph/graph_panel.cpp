#include "app/ui/graph/graph_panel.hpp"

#include "kit/vault/vault.hpp"

#include <gtk/gtk.h>

namespace welmora {

namespace {

constexpr std::string_view kTagPrefix = "tag:";

}  // namespace

std::string graphIdentityKey(bool vaultScope, bool showTags, const std::optional<Note>& selected, std::size_t noteCount) {
    std::string key;
    key += vaultScope ? "true#" : "false#";
    key += showTags ? "true#" : "false#";
    if (selected) key += selected->relativePath;
    key += '#';
    key += std::to_string(noteCount);
    return key;
}

std::string graphIdentityKey(const AppModel& model, bool vaultScope, bool showTags) {
    const std::size_t count = model.vault() ? model.vault()->notes().size() : 0;
    return graphIdentityKey(vaultScope, showTags, model.selectedNote(), count);
}

void selectGraphNode(AppModel& model, const std::string& id) {
    if (id.starts_with(kTagPrefix))
        model.selectTag(id.substr(kTagPrefix.size()));
    else
        model.selectByPath(id);
}

SignalTie::SignalTie(GtkWidget* widget, void* owner) : widget_(widget), owner_(owner) {
    g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
}

SignalTie::~SignalTie() {
    if (!widget_) return;
    g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
    g_signal_handlers_disconnect_by_data(widget_, owner_);
}

ScopePicker::ScopePicker(bool vaultScope, std::function<void(bool)> changed) : changed_(std::move(changed)) {
    box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_add_css_class(box_, "linked");
    gtk_box_set_homogeneous(GTK_BOX(box_), TRUE);
    thisNote_ = gtk_toggle_button_new_with_label("This note");
    wholeVault_ = gtk_toggle_button_new_with_label("Whole vault");
    gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(wholeVault_), GTK_TOGGLE_BUTTON(thisNote_));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(vaultScope ? wholeVault_ : thisNote_), TRUE);
    gtk_box_append(GTK_BOX(box_), thisNote_);
    gtk_box_append(GTK_BOX(box_), wholeVault_);
    // The group raises one toggle for each switch: the whole-vault button alone reports it.
    g_signal_connect(wholeVault_, "toggled", G_CALLBACK(+[](GtkToggleButton* button, gpointer self) {
                         auto* picker = static_cast<ScopePicker*>(self);
                         if (picker->changed_) picker->changed_(gtk_toggle_button_get_active(button));
                     }),
                     this);
    tie_.emplace(wholeVault_, this);
}

TagsSwitch::TagsSwitch(bool showTags, bool spread, std::function<void(bool)> changed) : changed_(std::move(changed)) {
    box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* label = gtk_label_new("Show tags");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_hexpand(label, spread);
    switch_ = gtk_switch_new();
    gtk_switch_set_active(GTK_SWITCH(switch_), showTags);
    gtk_widget_set_valign(switch_, GTK_ALIGN_CENTER);
    gtk_accessible_update_relation(GTK_ACCESSIBLE(switch_), GTK_ACCESSIBLE_RELATION_LABELLED_BY, label, nullptr, -1);
    gtk_box_append(GTK_BOX(box_), label);
    gtk_box_append(GTK_BOX(box_), switch_);
    g_signal_connect(switch_, "notify::active", G_CALLBACK(+[](GObject* widget, GParamSpec*, gpointer self) {
                         auto* tags = static_cast<TagsSwitch*>(self);
                         if (tags->changed_) tags->changed_(gtk_switch_get_active(GTK_SWITCH(widget)));
                     }),
                     this);
    tie_.emplace(switch_, this);
}

GraphSlot::GraphSlot() {
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(box_, TRUE);
    gtk_widget_set_vexpand(box_, TRUE);
}

void GraphSlot::show(const std::string& key, std::string json, std::function<void(const std::string&)> onSelectNode) {
    if (!view_ || key != key_) {
        clear();
        view_ = std::make_unique<GraphView>();
        key_ = key;
        GtkWidget* web = view_->widget();
        gtk_widget_set_hexpand(web, TRUE);
        gtk_widget_set_vexpand(web, TRUE);
        gtk_box_append(GTK_BOX(box_), web);
    }
    view_->update({.json = std::move(json), .onSelectNode = std::move(onSelectNode)});
}

void GraphSlot::clear() {
    if (!view_) return;
    gtk_box_remove(GTK_BOX(box_), view_->widget());
    view_.reset();
    key_.clear();
}

}  // namespace welmora
