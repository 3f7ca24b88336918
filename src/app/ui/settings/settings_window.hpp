#pragma once
// The settings window: appearance, the agent server and its key, the AI provider, and About.
//
// Every control takes effect at once: appearance changes go to the model, AI settings to the
// preferences file and the keyring. The window holds no data of its own beyond what it shows.
#include "app/model/app_model.hpp"
#include "app/ui/settings/settings_services.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkApplication GtkApplication;

namespace welmora {

// Shows the settings window over `parent` (one at a time: a second call brings it forward).
void presentSettingsWindow(GtkWindow* parent, AppModel& model);
// The same with other services; answers the settings window.
GtkWindow* presentSettingsWindow(GtkWindow* parent, AppModel& model, const SettingsServices& services);

}  // namespace welmora
