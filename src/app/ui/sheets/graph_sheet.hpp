#pragma once
// The full-size link graph: the whole vault with its tags at first, a scope picker (usable while
// a note is selected), a "Show tags" switch and "Done". Picking a node selects the note or shows
// the tag's notes and closes the sheet.
#include "app/model/app_model.hpp"
#include "app/ui/graph/graph_panel.hpp"
#include "app/ui/sheets/sheet_content.hpp"

#include <functional>

namespace welmora {

SheetContent buildGraphSheet(const SheetContext& context);

// The sheet's content, for a look inside.
class GraphSheet {
public:
    GraphSheet(AppModel& model, std::function<void()> close);
    ~GraphSheet();
    GraphSheet(const GraphSheet&) = delete;
    GraphSheet& operator=(const GraphSheet&) = delete;

    GtkWidget* root() const { return root_; }
    // The content made by `buildGraphSheet`; null for any other widget.
    static GraphSheet* from(GtkWidget* widget);

    GtkWidget* doneButton() const { return done_; }
    const ScopePicker& scopePicker() const { return scope_; }
    const TagsSwitch& tagsSwitch() const { return tags_; }
    GraphView* graph() const { return slot_.view(); }

private:
    void refresh();
    void picked(const std::string& id);

    AppModel& model_;
    std::function<void()> close_;
    bool vaultScope_ = true;
    bool showTags_ = true;
    bool closing_ = false;  // a node was picked: the sheet is on its way out
    GtkWidget* root_;
    ScopePicker scope_;
    TagsSwitch tags_;
    GtkWidget* done_;
    GraphSlot slot_;
    ViewSignals signals_;
    Subscription sessionSubscription_;
    Subscription editingSubscription_;
};

}  // namespace welmora
