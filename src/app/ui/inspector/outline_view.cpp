/*
 * Builds the inspector's outline tab: a scrolled list of heading rows made from the editor's
 * current text. The view observes the editing session, and on each change that can alter the text
 * or the selected note, refresh() recomputes whether a note is selected plus the headings, and
 * compares them with what is shown. Only a difference makes rebuild() empty the list and append
 * either a placeholder or one row per heading. Clicking a row asks the session to jump to that
 * heading's id. makeOutlineView hands the view to attachView and returns its root widget.
 */
#include "app/ui/inspector/outline_view.hpp"

#include "app/ui/inspector/inspector_widgets.hpp"
#include "app/ui/view_binding.hpp"
#include "kit/markdown/outline.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace welmora {

const std::string& outlineText(const EditingSession& editing) { return editing.currentEditorText(); }

namespace {

using namespace inspector;

class OutlineView {
public:
    explicit OutlineView(EditingSession& editing) : editing_(editing) {
        root_ = gtk_scrolled_window_new();
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(root_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_widget_set_vexpand(root_, TRUE);
        gtk_widget_add_css_class(root_, "welmora-outline");
        list_ = sectionList();
        gtk_widget_set_margin_top(list_, 6);
        gtk_widget_set_margin_bottom(list_, 6);
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(root_), list_);
        installStyle(root_);
        // Every edit in the editor publishes new counts, so the outline follows the typing.
        subscription_ = editing_.observe([this](EditingSession::Change change) {
            using Change = EditingSession::Change;
            switch (change) {
                case Change::selectedNote:
                case Change::isDirty:
                case Change::stats:
                case Change::editorContent:
                case Change::editorReloadToken: refresh(); break;
                default: break;
            }
        });
        // The first refresh always rebuilds, because shown_ is still empty, so the list has
        // content before any change arrives.
        refresh();
    }
    OutlineView(const OutlineView&) = delete;
    OutlineView& operator=(const OutlineView&) = delete;

    GtkWidget* root() const { return root_; }

private:
    // A snapshot of what the list displays. The defaulted == lets refresh skip the rebuild when an
    // edit leaves the headings and the note flag as they were, for example typing inside a
    // paragraph.
    struct Shown {
        bool hasNote = false;
        std::vector<OutlineItem> items;
        friend bool operator==(const Shown&, const Shown&) = default;
    };

    void refresh() {
        Shown next{editing_.selectedNote().has_value(), Outline::headings(outlineText(editing_))};
        if (shown_ && *shown_ == next) return;
        shown_ = std::move(next);
        rebuild();
    }

    void rebuild() {
        while (GtkWidget* row = gtk_widget_get_first_child(list_)) gtk_list_box_remove(GTK_LIST_BOX(list_), row);
        // The placeholder tells two cases apart: a note with no headings, and no note at all.
        if (shown_->items.empty()) {
            appendRow(list_, placeholder(shown_->hasNote ? "No headings" : "No note selected"));
            return;
        }
        for (const OutlineItem& item : shown_->items) {
            GtkWidget* title = plainLabel(item.title);
            // Level 1 or lower gets medium weight; deeper levels get callout size, and levels 3
            // and deeper are also dimmed.
            if (item.level <= 1) {
                gtk_widget_add_css_class(title, kMedium);
            } else {
                gtk_widget_add_css_class(title, kCallout);
            }
            if (item.level > 2) gtk_widget_add_css_class(title, kSecondary);
            // Indents 12 pixels per level below 1: level 3 gives (3-1)*12 = 24. Levels 0 or
            // negative are clamped to 1, so they get 0.
            gtk_widget_set_margin_start(title, (std::max(item.level, 1) - 1) * 12);
            // The id is copied, so the click handler keeps its own string and does not refer into
            // shown_, which is replaced on the next rebuild.
            const std::string id = item.id;
            appendRow(list_, rowButton(title, item.title, [this, id] { editing_.jumpToHeading(id); }));
        }
    }

    EditingSession& editing_;
    std::optional<Shown> shown_;
    GtkWidget* root_ = nullptr;
    GtkWidget* list_ = nullptr;
    Subscription subscription_;
};

}  // namespace

GtkWidget* makeOutlineView(EditingSession& editing) { return attachView(std::make_unique<OutlineView>(editing))->root(); }

}  // namespace welmora
