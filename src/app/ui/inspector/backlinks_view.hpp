#pragma once
// The inspector's backlinks tab: the notes linking to the open note, the notes sharing its tags,
// the other notes' names found in its text without a link, and its links that lead nowhere, each
// with the action that belongs to it.
#include "app/model/app_model.hpp"

#include <cstddef>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace welmora {

// The rows a capped section shows before "Show all".
inline constexpr std::size_t kBacklinksCap = 8;

// The label of a capped section's "Show all" button: "Show all (9)".
std::string showAllLabel(std::size_t total);
// "1 shared tag", "2 shared tags".
std::string sharedTagsText(std::size_t shared);
// "1 unlinked mention", "3 unlinked mentions".
std::string unlinkedMentionsText(std::size_t count);

// The tab's widget, with no section expanded; it lives as long as that widget.
GtkWidget* makeBacklinksView(AppModel& model, std::size_t cap = kBacklinksCap);

}  // namespace welmora
