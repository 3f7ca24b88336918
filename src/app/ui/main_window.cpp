#include "app/ui/main_window.hpp"

#include "app/ui/launch_arguments.hpp"
#include "app/ui/window_content.hpp"
#include "app/ui/window_size.hpp"

#include <adwaita.h>

namespace welmora {

GtkWindow* makeMainWindow(AdwApplication* app, AppModel& model, std::function<void()> firstPagePainted) {
    GtkWidget* window = adw_application_window_new(GTK_APPLICATION(app));
    gtk_window_set_title(GTK_WINDOW(window), "Welmora");
    const WindowSize size = defaultWindowSize(gtk_widget_get_display(window));
    gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);

    // A libadwaita window has no title bar of its own: the header bar is part of the content.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(box, kMinimumWindowSize.width, kMinimumWindowSize.height);
    gtk_box_append(GTK_BOX(box), adw_header_bar_new());
    GtkWidget* content = makeWindowContent(model, std::move(firstPagePainted));
    gtk_widget_set_vexpand(content, TRUE);
    gtk_widget_set_hexpand(content, TRUE);
    gtk_box_append(GTK_BOX(box), content);
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), box);
    return GTK_WINDOW(window);
}

GtkWindow* launchMainWindow(AdwApplication* app, AppModel& model, const std::vector<std::string>& args,
                            std::function<void()> firstPagePainted) {
    // The vault is read on the model's worker while the window is made: making the reader starts
    // the web engine's processes, which holds this thread for a while.
    if (auto path = pathToOpen(args)) model.open(*path);
    GtkWindow* window = makeMainWindow(app, model, std::move(firstPagePainted));
    gtk_window_present(window);
    return window;
}

}  // namespace welmora
