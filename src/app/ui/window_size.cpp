/*
 * Chooses the main window's opening size from the display's first monitor: the X11 work area if
 * usable, else the monitor geometry, else the fallback area, less a margin, capped, and never
 * below the minimum.
 */
#include "app/ui/window_size.hpp"

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>

namespace welmora {

namespace {

constexpr int kMargin = 80;
constexpr WindowSize kLargest{1240, 820};

bool usable(const WindowSize& area) { return area.width > 0 && area.height > 0; }

}  // namespace

WindowSize defaultWindowSize(std::optional<WindowSize> workArea, std::optional<WindowSize> geometry) {
    WindowSize area = kFallbackScreenArea;
    // A zero or negative work area falls through to the geometry rather than giving a tiny window.
    if (workArea && usable(*workArea)) {
        area = *workArea;
    } else if (geometry && usable(*geometry)) {
        area = *geometry;
    }
    // E.g. 1920x1040 gives min(1840,1240)=1240 by min(960,820)=820; 400x560 gives 320 and 480,
    // raised to 360x520.
    return {std::max(std::min(area.width - kMargin, kLargest.width), kMinimumWindowSize.width),
            std::max(std::min(area.height - kMargin, kLargest.height), kMinimumWindowSize.height)};
}

WindowSize defaultWindowSize(GdkDisplay* display) {
    if (!display) return defaultWindowSize(std::nullopt, std::nullopt);
    GListModel* monitors = gdk_display_get_monitors(display);
    // The item comes back as a new reference, released below; null when there are no monitors.
    auto* monitor = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, 0));
    if (!monitor) return defaultWindowSize(std::nullopt, std::nullopt);
    GdkRectangle rect{};
    gdk_monitor_get_geometry(monitor, &rect);
    const WindowSize geometry{rect.width, rect.height};
    std::optional<WindowSize> workArea;
    if (GDK_IS_X11_MONITOR(monitor)) {
        GdkRectangle work{};
        gdk_x11_monitor_get_workarea(monitor, &work);
        workArea = WindowSize{work.width, work.height};
    }
    g_object_unref(monitor);
    return defaultWindowSize(workArea, geometry);
}

}  // namespace welmora
