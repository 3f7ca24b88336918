#pragma once
// What one modal sheet of the main window is made of, and what its content is given.
//
// The window's sheet presenter (window_sheets.*) makes a modal window transient for the main
// window for each sheet, puts the content in it, sets its default widget (which takes Return)
// and closes it on Escape; Ctrl+W and Ctrl+Q close the window and quit from a sheet as they do
// from the window. Closing the sheet in any way clears the model's request for it.
#include "app/model/agent_server_store.hpp"
#include "app/model/editing_session.hpp"
#include "app/model/note_operations.hpp"
#include "app/model/vault_session.hpp"
#include "app/ui/frame_services.hpp"

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace welmora {

class AppModel;

// What a sheet's content is given: the stores a sheet may show, and the whole model for the
// sheets that run its own operations (those include app_model.hpp themselves).
struct SheetContext {
    AppModel& model;
    VaultSession& session;
    EditingSession& editing;
    NoteOperations& notes;
    AgentServerStore& server;
    GtkWindow* parent;               // the main window
    const FrameServices& services;   // choosers and confirmations, as the frame has them
    std::function<void()> close;     // closes the sheet (and clears the model's request)
};

// One sheet's content.
struct SheetContent {
    std::string title;                   // the sheet window's title (not shown as a header)
    GtkWidget* content = nullptr;        // the sheet window's child
    GtkWidget* defaultWidget = nullptr;  // takes Return; null for none
    GtkWidget* focus = nullptr;          // has the keyboard when the sheet opens; null for the toolkit's choice
    int width = -1;                      // the sheet's size; -1 for its natural size
    int height = -1;
    // Whether the sheet holds its window's pointer and keyboard while it shows, as a modal
    // dialog does. The first-run sheet does not: it is the whole of the first screen, and the
    // window's own controls (its close button first of all) still close the window.
    bool holdsWindow = true;
};

}  // namespace welmora
