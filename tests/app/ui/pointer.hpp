#pragma once
// Clicks sent through the X server, as a user's. Included after <gtest/gtest.h>: the X headers
// define names (None) that gtest's own headers use.
#include "web_harness.hpp"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <string>

namespace welmora::testing {

// Moves the pointer to the centre of `widget` and does `what` with mouse button `button` there
// ("click", "mousedown"), through the X server as a user's hand would; false when the widget is
// not on screen or xdotool fails.
inline bool pointerAt(GtkWidget* widget, const std::string& what, int button) {
    GtkNative* native = gtk_widget_get_native(widget);
    graphene_rect_t bounds;
    if (!native || !gtk_widget_compute_bounds(widget, GTK_WIDGET(native), &bounds)) return false;
    double sx = 0;
    double sy = 0;
    gtk_native_get_surface_transform(native, &sx, &sy);
    const unsigned long xid = gdk_x11_surface_get_xid(gtk_native_get_surface(native));
    const int x = static_cast<int>(sx + bounds.origin.x + bounds.size.width / 2);
    const int y = static_cast<int>(sy + bounds.origin.y + bounds.size.height / 2);
    return xdotool({"mousemove", "--window", std::to_string(xid), std::to_string(x), std::to_string(y), what,
                    std::to_string(button)});
}

// A click of mouse button `button` at the centre of `widget`.
inline bool clickWidget(GtkWidget* widget, int button = 1) { return pointerAt(widget, "click", button); }

}  // namespace welmora::testing
