#pragma once
// The window's keyboard shortcuts in one table. Every command is an action: the frame's window
// actions ("win.<name>", window_frame_actions.cpp), the publish tab's "win.deploy" (added while the
// tab exists) and the application's "app.preferences" and "app.quit" (application_actions.cpp). Their
// accelerators are the one table below; header-bar buttons, menus and tooltips read them from it.
// Closing the window and quitting take the keys every GNOME application gives them.
#include <string>

typedef struct _GtkApplication GtkApplication;

namespace welmora {

// A detailed action name and its accelerator, in the toolkit's notation.
struct ActionAccelerator {
    const char* action;
    const char* accelerator;
};
inline constexpr ActionAccelerator kAccelerators[] = {
    {"win.open-vault", "<Shift><Control>o"}, {"win.quick-open", "<Control>o"},       {"win.new-note", "<Control>n"},
    {"win.save", "<Control>s"},              {"win.compose", "<Control><Alt>c"},     {"win.deploy", "<Shift><Control>d"},
    {"app.preferences", "<Control>comma"},   {"win.close", "<Control>w"},            {"app.quit", "<Control>q"},
};

// The accelerator of `action` ("win.save"), or null when it has none.
const char* acceleratorOf(const char* action);
// A help text followed by the accelerator's label in parentheses: "New note (Ctrl+N)".
std::string tooltipWithAccelerator(const std::string& help, const char* accelerator);
// Gives every action of the table its accelerator in `app`.
void installAccelerators(GtkApplication* app);

}  // namespace welmora
