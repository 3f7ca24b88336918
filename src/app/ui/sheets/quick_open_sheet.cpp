/*
 * Builds the quick-open sheet: a search field over a list of the notes that match its text, with
 * the keyboard kept in the field. QuickOpenView holds the state. Each edit of the text, and each
 * reload of the vault, runs refresh, which asks QuickOpen::results for the notes, makes every row
 * again and reapplies the highlight index. Keys caught before the field sees them move that index,
 * or open the note at it. Opening calls the sheet's close first, which destroys the view, then
 * selects the note in the editing session and hands the keyboard to the editor. Centring the
 * highlighted row waits for a frame in which the row has been laid out.
 */
#include "app/ui/sheets/quick_open_sheet.hpp"

#include "app/ui/sheets/quick_open_results.hpp"
#include "app/ui/view_binding.hpp"
#include "kit/vault/vault.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace welmora {

namespace {

constexpr int kQuickOpenWidth = 540;
constexpr int kHeight = 380;
// These rules are added for the whole display, so the root's class is what keeps them to this
// sheet: the field loses its own background and frame, and the selected row takes a faint accent
// tint in place of the usual selection colour.
constexpr const char* kStyle =
    ".welmora-quick-open entry { background: none; box-shadow: none; outline: none; }\n"
    ".welmora-quick-open list.navigation-sidebar > row:selected { background-color: alpha(@accent_bg_color, 0.18); }";

// The sheet's state: the text as typed, the highlighted row and the results of that text. It
// lives as long as the sheet's content widget.
class QuickOpenView {
public:
    // build runs first because refresh reads the field and the list. The last refresh fills the
    // list for the empty text, so the sheet opens on the first notes of the vault.
    QuickOpenView(VaultSession& session, EditingSession& editing, std::function<void()> close, std::function<void()> opened)
        : session_(session), editing_(editing), close_(std::move(close)), opened_(std::move(opened)) {
        build();
        // A reload of the vault (after every save, or a change on disk) changes what the text
        // finds; the highlight stays where it is, as it does for any recomputation.
        subscription_ = session_.observe([this](VaultSession::Change change) {
            // Other kinds of change leave the list alone. selected_ is not reset here, so after a
            // reload it may lie past the last row; then nothing shows as highlighted, and Return
            // does nothing.
            if (change == VaultSession::Change::vault) refresh();
        });
        refresh();
    }

    // Removes the provider from the display it was added to and drops this object's reference, so
    // the style does not outlive the sheet. style_ is set only when a display was found, hence the
    // check.
    ~QuickOpenView() {
        if (style_) {
            gtk_style_context_remove_provider_for_display(display_, GTK_STYLE_PROVIDER(style_));
            g_object_unref(style_);
        }
    }

    QuickOpenView(const QuickOpenView&) = delete;
    QuickOpenView& operator=(const QuickOpenView&) = delete;

    GtkWidget* root() const { return root_; }
    GtkWidget* entry() const { return entry_; }

private:
    void build() {
        root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_add_css_class(root_, "welmora-quick-open");
        // A plain text field, and the highlighted row tinted with the accent colour; the style
        // lives as long as the sheet.
        display_ = gdk_display_get_default();
        // With no default display no style is added and style_ stays null.
        if (display_) {
            style_ = gtk_css_provider_new();
            gtk_css_provider_load_from_data(style_, kStyle, -1);
            gtk_style_context_add_provider_for_display(display_, GTK_STYLE_PROVIDER(style_),
                                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        }

        GtkWidget* searchRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_margin_start(searchRow, 12);
        gtk_widget_set_margin_end(searchRow, 12);
        gtk_widget_set_margin_top(searchRow, 12);
        gtk_widget_set_margin_bottom(searchRow, 12);
        GtkWidget* icon = gtk_image_new_from_icon_name("system-search-symbolic");
        gtk_widget_add_css_class(icon, "dim-label");
        gtk_box_append(GTK_BOX(searchRow), icon);
        entry_ = gtk_entry_new();
        gtk_entry_set_has_frame(GTK_ENTRY(entry_), FALSE);
        gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), "Jump to note…");
        // Read by its purpose, not as a bare text field.
        gtk_accessible_update_property(GTK_ACCESSIBLE(entry_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Jump to note", -1);
        gtk_widget_add_css_class(entry_, "title-3");
        gtk_widget_set_hexpand(entry_, TRUE);
        gtk_box_append(GTK_BOX(searchRow), entry_);
        gtk_box_append(GTK_BOX(root_), searchRow);
        gtk_box_append(GTK_BOX(root_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

        // The arrows, Return and Escape reach the sheet before the text field acts on them.
        GtkEventController* keys = gtk_event_controller_key_new();
        gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
        signals_.connect<&QuickOpenView::keyPressedSignal>(keys, "key-pressed", this);
        gtk_widget_add_controller(entry_, keys);
        // Every edit, including one that clears the field, puts the highlight back on the first
        // row (queryChanged).
        signals_.connect(entry_, "changed", [this] { queryChanged(); });

        // The stack shows either the placeholder label or the scrolled list, never both; refresh
        // chooses which.
        stack_ = gtk_stack_new();
        gtk_widget_set_vexpand(stack_, TRUE);
        placeholder_ = gtk_label_new("");
        gtk_widget_add_css_class(placeholder_, "dim-label");
        gtk_widget_set_halign(placeholder_, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(placeholder_, GTK_ALIGN_CENTER);
        gtk_stack_add_named(GTK_STACK(stack_), placeholder_, "placeholder");

        scroller_ = gtk_scrolled_window_new();
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller_), FALSE);
        list_ = gtk_list_box_new();
        gtk_list_box_set_selection_mode(GTK_LIST_BOX(list_), GTK_SELECTION_SINGLE);
        gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(list_), TRUE);
        gtk_widget_add_css_class(list_, "navigation-sidebar");
        // The list never takes the keyboard, so typing always goes to the field; its selection
        // only mirrors selected_.
        gtk_widget_set_focusable(list_, FALSE);
        // The activated row's index is also its place in results_, because refresh appends one row
        // per result in order.
        signals_.connect<&QuickOpenView::rowActivated>(list_, "row-activated", this);
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller_), list_);
        gtk_stack_add_named(GTK_STACK(stack_), scroller_, "results");
        gtk_box_append(GTK_BOX(root_), stack_);
    }

    // Answering true stops the key there, so the field never sees the arrows, Return or Escape;
    // any other key answers false and reaches the field as text.
    gboolean keyPressedSignal(GtkEventControllerKey*, guint keyval, guint, GdkModifierType) { return keyPressed(keyval); }
    void rowActivated(GtkListBox*, GtkListBoxRow* row) { rowClicked(gtk_list_box_row_get_index(row)); }

    // The name is cut at its end and the path in its middle, so both ends of a long path stay
    // readable.
    static GtkWidget* makeRow(const Note& note) {
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_widget_set_margin_start(row, 6);
        gtk_widget_set_margin_end(row, 6);
        GtkWidget* icon = gtk_image_new_from_icon_name("text-x-generic-symbolic");
        gtk_widget_add_css_class(icon, "dim-label");
        gtk_box_append(GTK_BOX(row), icon);
        GtkWidget* lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 1);
        gtk_widget_set_hexpand(lines, TRUE);
        gtk_widget_set_valign(lines, GTK_ALIGN_CENTER);
        // Names and paths are shown as plain text.
        GtkWidget* name = gtk_label_new(note.name().c_str());
        gtk_label_set_xalign(GTK_LABEL(name), 0);
        gtk_label_set_ellipsize(GTK_LABEL(name), PANGO_ELLIPSIZE_END);
        gtk_box_append(GTK_BOX(lines), name);
        if (QuickOpen::showsPath(note)) {
            GtkWidget* path = gtk_label_new(note.relativePath.c_str());
            gtk_label_set_xalign(GTK_LABEL(path), 0);
            gtk_label_set_ellipsize(GTK_LABEL(path), PANGO_ELLIPSIZE_MIDDLE);
            gtk_widget_add_css_class(path, "caption");
            gtk_widget_add_css_class(path, "dim-label");
            gtk_box_append(GTK_BOX(lines), path);
        }
        gtk_box_append(GTK_BOX(row), lines);
        return row;
    }

    // Unlike a vault reload, new text always starts at the top result.
    void queryChanged() {
        selected_ = 0;
        refresh();
    }

    // Computes the results of the current text and shows them.
    void refresh() {
        query_ = gtk_editable_get_text(GTK_EDITABLE(entry_));
        // With no vault open the results are computed over no notes. The list is then empty, and
        // the placeholder depends only on the text: blank gives "Type to search notes", anything
        // else "No matching notes".
        static const std::vector<Note> kNoNotes;
        const auto& vault = session_.vault();
        results_ = QuickOpen::results(vault ? vault->notes() : kNoNotes, query_);

        while (GtkWidget* child = gtk_widget_get_first_child(list_)) gtk_list_box_remove(GTK_LIST_BOX(list_), child);
        for (const Note& note : results_) gtk_list_box_append(GTK_LIST_BOX(list_), makeRow(note));
        if (results_.empty()) {
            gtk_label_set_text(GTK_LABEL(placeholder_), query_.empty() ? "Type to search notes" : "No matching notes");
            gtk_stack_set_visible_child(GTK_STACK(stack_), placeholder_);
        } else {
            gtk_stack_set_visible_child(GTK_STACK(stack_), scroller_);
        }
        // Removing the rows dropped the list's selection, so the highlight is applied again after
        // they are rebuilt.
        showHighlight();
    }

    // Both arrows clamp to the rows there are. For example, with 3 results and selected_ at 2,
    // Down gives min(3, 2) = 2 and stays put. With selected_ left at 7 by a reload, either arrow
    // gives 2, the last row. With no results the arrows are still taken and do nothing; Return
    // does nothing without a highlighted row.
    bool keyPressed(guint keyval) {
        const auto n = static_cast<int>(results_.size());
        switch (keyval) {
            case GDK_KEY_Down:
            case GDK_KEY_KP_Down:
                if (n > 0) moveHighlight(std::max(std::min(selected_ + 1, n - 1), 0));
                return true;
            case GDK_KEY_Up:
            case GDK_KEY_KP_Up:
                if (n > 0) moveHighlight(std::max(std::min(selected_ - 1, n - 1), 0));
                return true;
            case GDK_KEY_Return:
            case GDK_KEY_KP_Enter:
            case GDK_KEY_ISO_Enter: openSelected(); return true;
            case GDK_KEY_Escape: close_(); return true;
            default: return false;
        }
    }

    void moveHighlight(int index) {
        selected_ = index;
        showHighlight();
    }

    // A click opens the clicked row whatever was highlighted before.
    void rowClicked(int index) {
        selected_ = index;
        openSelected();
    }

    // Opens the highlighted note; nothing while no row is highlighted.
    void openSelected() {
        if (selected_ < 0 || selected_ >= static_cast<int>(results_.size())) return;
        // Closing the sheet destroys this view: keep what is needed afterwards.
        EditingSession& editing = editing_;
        const std::function<void()> opened = opened_;
        const Note note = results_[static_cast<std::size_t>(selected_)];
        // After this call the view is gone, so only the local copies are used from here on; the
        // Note is copied out of results_ for that reason.
        close_();
        editing.select(note);
        // Here opened is the "focus-editor" activation set up in buildQuickOpenSheet.
        if (opened) opened();
    }

    // Marks the highlighted row and centres it in the list.
    void showHighlight() {
        // An index with no row, past the end or into an empty list, leaves nothing selected.
        GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), selected_);
        if (row) {
            gtk_list_box_select_row(GTK_LIST_BOX(list_), row);
        } else {
            gtk_list_box_unselect_all(GTK_LIST_BOX(list_));
        }
        centreWhenLaidOut();
    }

    // Rows have their place only once the list is laid out: new rows are centred at a later
    // frame, when they have one.
    void centreWhenLaidOut() {
        // At most one tick callback waits at a time. It reads selected_ when it runs, so a
        // highlight moved in the meantime is the one it centres.
        if (centreTick_) return;
        centreTick_ = gtk_widget_add_tick_callback(
            list_,
            +[](GtkWidget*, GdkFrameClock*, gpointer self) -> gboolean {
                auto* view = static_cast<QuickOpenView*>(self);
                // Returning continue asks again on the next frame; the tick goes only once
                // centring has been done or there is nothing to centre.
                if (!view->centreHighlight()) return G_SOURCE_CONTINUE;
                view->centreTick_ = 0;
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    // Scrolls the list so the highlighted row's middle is in the middle of what shows, as far as
    // the list reaches; false while the row has no place yet.
    bool centreHighlight() {
        GtkListBoxRow* row = gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), selected_);
        // With no row at the index there is nothing to centre, so true ends the wait.
        if (!row) return true;
        GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller_));
        graphene_rect_t bounds;
        // A height of 0 means the row has not been sized yet.
        if (gtk_widget_get_height(GTK_WIDGET(row)) == 0 || !gtk_widget_compute_bounds(GTK_WIDGET(row), list_, &bounds)) {
            return false;
        }
        const double page = gtk_adjustment_get_page_size(adjustment);
        const double top = gtk_adjustment_get_lower(adjustment);
        const double bottom = gtk_adjustment_get_upper(adjustment) - page;
        // For example, a row at y 300 that is 40 high, in a 200 page: 300 + 20 − 100 = 220. When
        // the list is shorter than the page, upper − page drops below lower, and the max keeps the
        // clamp range valid, which pins the value to lower.
        const double centred = bounds.origin.y + bounds.size.height / 2 - page / 2;
        gtk_adjustment_set_value(adjustment, std::clamp(centred, top, std::max(top, bottom)));
        return true;
    }

    VaultSession& session_;
    EditingSession& editing_;
    std::function<void()> close_;
    std::function<void()> opened_;  // a note was opened: its editor takes the keyboard
    Subscription subscription_;
    ViewSignals signals_;
    GdkDisplay* display_ = nullptr;
    GtkCssProvider* style_ = nullptr;
    GtkWidget* root_ = nullptr;
    GtkWidget* entry_ = nullptr;
    GtkWidget* stack_ = nullptr;
    GtkWidget* placeholder_ = nullptr;
    GtkWidget* scroller_ = nullptr;
    GtkWidget* list_ = nullptr;
    // The id of the waiting tick callback; 0 when none waits.
    guint centreTick_ = 0;
    std::string query_;
    // Index into results_ of the highlighted row; it may lie past the end after a reload.
    int selected_ = 0;
    // The notes listed, in row order.
    std::vector<Note> results_;
};

}  // namespace

// focusEditor activates the main window's "focus-editor" action only when the parent is an action
// group that has it, and does nothing otherwise. The field is given the keyboard when the sheet
// opens. No default widget is set, since Return is handled by the view's key controller.
SheetContent buildQuickOpenSheet(const SheetContext& context) {
    GtkWindow* parent = context.parent;
    auto focusEditor = [parent] {
        if (parent && G_IS_ACTION_GROUP(parent) && g_action_group_has_action(G_ACTION_GROUP(parent), "focus-editor"))
            g_action_group_activate_action(G_ACTION_GROUP(parent), "focus-editor", nullptr);
    };
    auto* view =
        attachView(std::make_unique<QuickOpenView>(context.session, context.editing, context.close, std::move(focusEditor)));
    SheetContent sheet;
    sheet.title = "Quick Open";
    sheet.content = view->root();
    sheet.focus = view->entry();
    sheet.width = kQuickOpenWidth;
    sheet.height = kHeight;
    return sheet;
}

}  // namespace welmora
