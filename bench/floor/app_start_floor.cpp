// The floor of the start-up benchmark: the least a GTK 4 + libadwaita + WebKitGTK 6 program does
// to show a page. One window, one web view, the HTML file named by the argument loaded into it
// (its folder as base); once the page has loaded, the frame that shows it is the first painted
// page, reported the way Welmora reports its own: "first-paint <CLOCK_MONOTONIC microseconds>"
// written to the file named by WELMORA_FIRST_PAINT_FILE. Usage: app_start_floor PAGE.html
#include <adwaita.h>
#include <webkit/webkit.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string pagePath;

void reportPainted(GdkFrameClock* clock, gpointer handler) {
    g_signal_handler_disconnect(clock, GPOINTER_TO_SIZE(handler));
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    const char* file = std::getenv("WELMORA_FIRST_PAINT_FILE");
    if (!file) return;
    const std::string temp = std::string(file) + ".tmp";
    if (FILE* out = std::fopen(temp.c_str(), "w")) {
        std::fprintf(out, "first-paint %lld\n", micros);
        std::fclose(out);
        std::rename(temp.c_str(), file);
    }
}

gboolean onTick(GtkWidget*, GdkFrameClock* clock, gpointer) {
    auto* handler = new gulong(0);
    *handler = g_signal_connect_data(
        clock, "after-paint",
        G_CALLBACK(+[](GdkFrameClock* c, gpointer data) {
            reportPainted(c, GSIZE_TO_POINTER(*static_cast<gulong*>(data)));
        }),
        handler, [](gpointer p, GClosure*) { delete static_cast<gulong*>(p); }, GConnectFlags(0));
    return G_SOURCE_REMOVE;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) gtk_widget_add_tick_callback(GTK_WIDGET(view), onTick, nullptr, nullptr);
}

void onActivate(GApplication* app, gpointer) {
    GtkWidget* window = adw_application_window_new(GTK_APPLICATION(app));
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1240, 820);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), view);
    gchar* html = nullptr;
    if (g_file_get_contents(pagePath.c_str(), &html, nullptr, nullptr)) {
        gchar* folder = g_path_get_dirname(pagePath.c_str());
        gchar* base = g_filename_to_uri(folder, nullptr, nullptr);
        const std::string baseURI = std::string(base ? base : "file:///") + "/";
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, baseURI.c_str());
        g_free(base);
        g_free(folder);
        g_free(html);
    }
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: app_start_floor PAGE.html\n");
        return 2;
    }
    pagePath = argv[1];
    AdwApplication* app = adw_application_new("org.welmora.StartFloor", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), nullptr);
    char* appArgv[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, appArgv);
    g_object_unref(app);
    return status;
}
