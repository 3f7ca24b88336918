#pragma once
// The application's actions: "app.preferences", which shows the settings window. The window's own
// actions are the frame's (window_frame_actions.cpp) and the publish tab's; every accelerator is
// in the one table of accelerators.hpp.
#include "app/ui/settings/settings_services.hpp"

typedef struct _GtkApplication GtkApplication;

namespace welmora {

class AppModel;

// Adds the application action "app.preferences" to `app`: it shows the settings window over the
// application's active window. Also gives every action of the table its accelerator.
void addApplicationActions(GtkApplication* app, AppModel& model, SettingsServices services = {});

}  // namespace welmora
