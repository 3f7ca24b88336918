#pragma once
// The window's keyboard shortcuts in one table. Every command is an action: the frame's window
// actions ("win.<name>", window_frame_actions.cpp), the publish tab's "win.deploy" (added while the
// tab exists) and the application's "app.preferences" and "app.quit" (application_actions.cpp). Their
// accelerators are the one table below; header-bar buttons, menus and tooltips read them from it.
// Closing the window and quitting take the keys every GNOME application gives them.
#include <string>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace welmora {

// Who takes a shortcut first.
enum class ShortcutReach {
    // The window, before the widget that has the keyboard: the application's accelerators.
    window,
    // The widget that has the keyboard, then the window. Save is one: the editor's page takes the
    // keys typed into it one at a time, after the window has seen them, so Ctrl+S taken by the
    // window first could overtake keys still on their way to the page and save the text without
    // them. Taken by the page, it saves the text with every key typed before it; a Ctrl+S the page
    // leaves (or one pressed elsewhere) comes back to the window.
    focusFirst,
};

// A detailed action name, its accelerator in the toolkit's notation, and who takes it first.
struct ActionAccelerator {
    const char* action;
    const char* accelerator;
    ShortcutReach reach = ShortcutReach::window;
};
inline constexpr ActionAccelerator kAccelerators[] = {
    {"win.open-vault", "<Shift><Control>o"},
    {"win.quick-open", "<Control>o"},
    {"win.new-note", "<Control>n"},
    {"win.save", "<Control>s", ShortcutReach::focusFirst},
    {"win.compose", "<Control><Alt>c"},
    {"win.deploy", "<Shift><Control>d"},
    {"app.preferences", "<Control>comma"},
    {"win.close", "<Control>w"},
    {"app.quit", "<Control>q"},
};

// The accelerator of `action` ("win.save"), or null when it has none.
const char* acceleratorOf(const char* action);
// A help text followed by the accelerator's label in parentheses: "New note (Ctrl+N)".
std::string tooltipWithAccelerator(const std::string& help, const char* accelerator);
// Gives every action of the table that the window takes first its accelerator in `app`.
void installAccelerators(GtkApplication* app);
// Gives `window` the shortcuts of the table that the widget with the keyboard takes first: the
// window takes them once they have passed that widget.
void installFocusFirstShortcuts(GtkWidget* window);

}  // namespace welmora
