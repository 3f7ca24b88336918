#pragma once
// The parts of the settings window. Each builds its widgets, follows the part of the model it
// shows, and lives as long as its root widget (see view_binding.hpp). The window puts the groups
// on its General page and adds About.
#include "app/model/app_model.hpp"
#include "app/ui/web/uri_launcher.hpp"

#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace welmora {

// Theme, font, font size, line height and line width; every change goes to the store at once.
GtkWidget* buildAppearanceGroup(AppearanceStore& appearance);
// Whether the agents' server runs, and its REST address.
GtkWidget* buildServerGroup(AgentServerStore& server);
// The agents' key, masked until revealed, its copy and its rotation.
GtkWidget* buildAgentKeyGroup(AgentServerStore& server);
// The application's name, version and, when this build names one, its support address.
GtkWidget* buildAboutPage(const std::string& supportAddress, const UriLauncher& openURI);

// The AI provider section: provider, model, base address and the key in the keyring.
class AISettingsGroup {
public:
    // Builds the section; it lives as long as its root widget.
    static AISettingsGroup& build(AppModel& model);
    virtual ~AISettingsGroup() = default;

    virtual GtkWidget* root() const = 0;
    // Shows what is stored again for the provider shown (a half-typed key goes). The window
    // calls it each time its General page is shown.
    virtual void reload() = 0;
};

}  // namespace welmora
