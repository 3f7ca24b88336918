#include "app/ui/window_content.hpp"

#include "app/ui/first_paint.hpp"

#include <adwaita.h>

#include <memory>
#include <string>

namespace welmora {

namespace {

// Until the reader is in place: a status page naming the vault and the selected note.
void showSelection(AdwStatusPage* page, const AppModel& model) {
    std::string title = "Welmora";
    std::string description = "No vault is open.";
    if (auto name = model.vaultName()) {
        title = *name;
        description = model.selectedNote() ? model.selectedNote()->relativePath : "This vault holds no notes.";
    }
    adw_status_page_set_title(page, title.c_str());
    adw_status_page_set_description(page, description.c_str());
}

}  // namespace

GtkWidget* makeWindowContent(AppModel& model, std::function<void()> firstPagePainted) {
    GtkWidget* widget = adw_status_page_new();
    auto* page = ADW_STATUS_PAGE(widget);
    adw_status_page_set_icon_name(page, "accessories-text-editor-symbolic");
    showSelection(page, model);
    auto* subscription = new Subscription(model.observe([page, &model](Field field) {
        if (field == Field::vault || field == Field::selectedNote) showSelection(page, model);
    }));
    g_object_set_data_full(G_OBJECT(widget), "welmora-subscription", subscription,
                           [](gpointer p) { delete static_cast<Subscription*>(p); });
    afterFirstFrame(widget, std::move(firstPagePainted));
    return widget;
}

}  // namespace welmora
