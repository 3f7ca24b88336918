#include "app/ui/main_window.hpp"

#include "app/ui/detail_column.hpp"
#include "app/ui/launch_arguments.hpp"
#include "app/ui/window_content.hpp"
#include "app/ui/window_frame.hpp"
#include "app/ui/window_size.hpp"

#include <adwaita.h>

#include <memory>

namespace welmora {

GtkWindow* makeMainWindow(AdwApplication* app, AppModel& model, std::function<void()> firstPagePainted,
                          FrameServices services) {
    // The editor's page first: its load starts the web engine's processes, which then start up
    // while the window is made.
    std::unique_ptr<EditorView> editor = DetailColumn::startEditor(model.editing(), model.appearance());
    GtkWidget* window = adw_application_window_new(GTK_APPLICATION(app));
    gtk_window_set_title(GTK_WINDOW(window), "Welmora");
    gtk_window_set_icon_name(GTK_WINDOW(window), "org.welmora.Welmora");
    const WindowSize size = defaultWindowSize(gtk_widget_get_display(window));
    gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);

    // The frame (header bar, actions, columns) around the reader; the first painted note page,
    // in the reader or the editor, is reported once.
    auto once = std::make_shared<std::function<void()>>(std::move(firstPagePainted));
    auto painted = [once] {
        if (!*once) return;
        auto fn = std::move(*once);
        *once = nullptr;
        fn();
    };
    GtkWidget* reader = makeWindowContent(model.editing(), model.session(), model.navigation(), painted,
                                          [&model](const std::string& path) { model.reportMissingLink(path); });
    WindowFrame* frame = WindowFrame::install(GTK_WINDOW(window), model, reader, std::move(services), std::move(editor));
    frame->detail().onEditorPainted(painted);
    gtk_widget_set_size_request(adw_application_window_get_content(ADW_APPLICATION_WINDOW(window)), kMinimumWindowSize.width,
                                kMinimumWindowSize.height);
    return GTK_WINDOW(window);
}

GtkWindow* launchMainWindow(AdwApplication* app, AppModel& model, const std::vector<std::string>& args,
                            std::function<void()> firstPagePainted, FrameServices services) {
    // The vault is read on the model's worker while the window is made: the note column's editor page
    // starts the web engine's processes, which holds this thread for a while.
    if (auto path = pathToOpen(args)) model.open(*path);
    GtkWindow* window = makeMainWindow(app, model, std::move(firstPagePainted), std::move(services));
    gtk_window_present(window);
    return window;
}

}  // namespace welmora
