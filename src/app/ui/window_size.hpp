#pragma once
// The main window's size when it opens: a little smaller than the screen's usable area, with an
// upper bound that keeps lines readable on large screens.
#include <optional>

typedef struct _GdkDisplay GdkDisplay;

namespace welmora {

struct WindowSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// The window never opens or shrinks below this; narrower than kFoldBelowWidth (window_frame.hpp)
// it folds its side columns, so what bounds its width is the folded header bar.
inline constexpr WindowSize kMinimumWindowSize{360, 520};
// The area assumed when no monitor is known.
inline constexpr WindowSize kFallbackScreenArea{1440, 900};

// min(width - 80, 1240) x min(height - 80, 820) of the first monitor's work area (the screen
// without panels and docks), else of its whole geometry, else of the fallback area; never below
// the minimum size.
WindowSize defaultWindowSize(std::optional<WindowSize> workArea, std::optional<WindowSize> geometry);

// The same for the display's first monitor. The work area is known on X11 only (from the window
// manager's _NET_WORKAREA); elsewhere the monitor's geometry counts.
WindowSize defaultWindowSize(GdkDisplay* display);

}  // namespace welmora
