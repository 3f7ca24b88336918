#include "app/ui/settings/settings_window.hpp"

namespace welmora {

void presentSettingsWindow(GtkWindow*, AppModel&) {}

}  // namespace welmora
