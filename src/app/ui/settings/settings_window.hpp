#pragma once
// The settings window: appearance, the agent server and its key, the AI provider, and About.
#include "app/model/app_model.hpp"

typedef struct _GtkWindow GtkWindow;

namespace welmora {

// Shows the settings window over `parent` (one at a time: a second call brings it forward).
void presentSettingsWindow(GtkWindow* parent, AppModel& model);

}  // namespace welmora
