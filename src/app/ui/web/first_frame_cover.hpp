#pragma once
// Keeps a web view blank while it loads the page of another note than the one it drew last, so
// that the window's title, which names the new note from its next frame, never stands over
// another note's text. The view is transparent from that load until the new page reports its
// first frame, its load fails or its web process ends. A new page of the note drawn last keeps
// the view in sight, and nothing is covered before a page of a note has drawn. Main thread only.
#include "app/ui/view_binding.hpp"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string>

namespace welmora {

class FirstFrameCover {
public:
    // Watches `view`, a WebKitWebView, for failed loads and an ended web process.
    explicit FirstFrameCover(GtkWidget* view);

    // A page of `note` ("" for a page of no note) begins to load.
    void loading(const std::string& note);
    // The page of `note` ("" for none) has drawn its first frame.
    void drawn(const std::string& note);

private:
    // Shows the view again, with no page's frame to wait for.
    void forget();
    gboolean loadFailed(WebKitWebView* view, WebKitLoadEvent event, const char* uri, GError* error);

    GtkWidget* view_;
    // The note whose page last drew its first frame; "" before any has, after a page without a
    // note drew, after a load failed or the web process ended.
    std::string drawnNote_;
    ViewSignals signals_;
};

}  // namespace welmora
