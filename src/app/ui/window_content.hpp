#pragma once
// What fills the main window below its title. The one place where the window's content is made:
// the reader view goes here.
#include "app/model/editing_session.hpp"
#include "app/model/navigation_store.hpp"
#include "app/model/vault_session.hpp"

#include <functional>

typedef struct _GtkWidget GtkWidget;

namespace welmora {

// A new content widget (floating reference) showing the open note's reader page: `editing` gives
// the page and follows its links, `session` the vault's folder, `navigation` the tag a click
// asks for. It calls `firstPagePainted` once, when its first page has been drawn on screen (the
// start-up benchmark's hook, first_paint.hpp). A link to a place in the vault where no file is
// goes to `missingFile` (its vault-relative path). The stores must outlive the widget.
GtkWidget* makeWindowContent(EditingSession& editing, VaultSession& session, NavigationStore& navigation,
                             std::function<void()> firstPagePainted,
                             std::function<void(const std::string&)> missingFile = nullptr);

}  // namespace welmora
