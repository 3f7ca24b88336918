#include "app/ui/web/first_frame_cover.hpp"

namespace welmora {

FirstFrameCover::FirstFrameCover(GtkWidget* view) : view_(view) {
    // A page that failed to load or whose web process ended draws no first frame: what the view
    // holds is shown again.
    signals_.connect<&FirstFrameCover::loadFailed>(view_, "load-failed", this);
    signals_.connect(view_, "web-process-terminated", [this] { forget(); });
}

void FirstFrameCover::loading(const std::string& note) {
    // Transparent rather than hidden: a hidden view's page draws no frames, so it would never
    // report the one that ends the cover.
    if (!drawnNote_.empty() && note != drawnNote_) gtk_widget_set_opacity(view_, 0.0);
}

void FirstFrameCover::drawn(const std::string& note) {
    drawnNote_ = note;
    gtk_widget_set_opacity(view_, 1.0);
}

void FirstFrameCover::forget() { drawn(std::string()); }

gboolean FirstFrameCover::loadFailed(WebKitWebView*, WebKitLoadEvent, const char*, GError* error) {
    // A load cancelled by a newer one leaves the cover to that one.
    if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) forget();
    return FALSE;
}

}  // namespace welmora
