#pragma once
// The agents' edits as the model lists them (`AgentServerStore::agentEdits`): the edit coordinator's
// journal entries. Views include this header for the value type; they never include the server.
#include "server/edit_coordinator.hpp"
