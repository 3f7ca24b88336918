#pragma once
// The window's commands in one place. Every command is an action: the frame's window actions
// ("win.<name>", window_actions.cpp adds them to the window from one table and sets their
// enabled states in `WindowFrame::refreshActions`), the publish tab's "win.deploy" (added while
// the tab exists) and the application's "app.preferences". Their accelerators are the one table
// below; header-bar buttons, menus and tooltips read them from it.
#include "app/model/app_model.hpp"
#include "app/ui/settings/settings_window.hpp"

#include <string>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _GSimpleAction GSimpleAction;

namespace welmora {

class PublishView;

// A detailed action name and its accelerator, in the toolkit's notation.
struct ActionAccelerator {
    const char* action;
    const char* accelerator;
};
inline constexpr ActionAccelerator kAccelerators[] = {
    {"win.open-vault", "<Shift><Control>o"}, {"win.quick-open", "<Control>o"},       {"win.new-note", "<Control>n"},
    {"win.save", "<Control>s"},              {"win.compose", "<Control><Alt>c"},     {"win.deploy", "<Shift><Control>d"},
    {"app.preferences", "<Control>comma"},
};

// The accelerator of `action` ("win.save"), or null when it has none.
const char* acceleratorOf(const char* action);
// A help text followed by the accelerator's label in parentheses: "New note (Ctrl+N)".
std::string tooltipWithAccelerator(const std::string& help, const char* accelerator);
// Gives every action of the table its accelerator in `app`.
void installAccelerators(GtkApplication* app);

// The publish tab's deploy action, "win.deploy".
inline constexpr const char* kDeployActionName = "deploy";
// Adds "win.deploy" to `window`, deploying through `view`; answers the action (a new reference,
// for the tab to enable and to remove when it goes).
GSimpleAction* addDeployAction(GtkWindow* window, PublishView& view);

// Adds the application action "app.preferences" to `app`: it shows the settings window over the
// application's active window.
void addApplicationActions(GtkApplication* app, AppModel& model, SettingsServices services = {});

}  // namespace welmora
