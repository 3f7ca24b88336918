#pragma once
// The inspector's agent-edits tab: the changes agents made to the vault through the local API,
// newest first, each with Revert, Reviewed and Open; a picker narrows them to one agent when
// more than one made them.
#include "app/model/agent_server_store.hpp"
#include "app/model/editing_session.hpp"
#include "app/model/vault_session.hpp"

typedef struct _GtkWidget GtkWidget;

namespace welmora {

// The tab's widget, showing every agent's edits; it lives as long as that widget.
GtkWidget* makeAgentEditsView(AgentServerStore& server, const VaultSession& session, EditingSession& editing);

}  // namespace welmora
