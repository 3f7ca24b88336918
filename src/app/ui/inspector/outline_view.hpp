#pragma once
// The inspector's outline tab: the headings of the open note's current text, unsaved edits
// included; a click saves, switches to the reader and scrolls it to the heading.
#include "app/model/editing_session.hpp"

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace welmora {

// The text the outline is made from: the editor's unsaved text while there is one, else the text
// as loaded.
const std::string& outlineText(const EditingSession& editing);

// The tab's widget; it lives as long as that widget.
GtkWidget* makeOutlineView(EditingSession& editing);

}  // namespace welmora
