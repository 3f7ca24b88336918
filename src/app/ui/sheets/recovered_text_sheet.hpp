#pragma once
// The text the last session could not save, shown in a window of its own over the main window:
// read-only, selectable and copyable, so it can be taken back into a note. It is shown by
// Welmora itself rather than handed to whatever program the desktop pairs with text files.
#include <filesystem>

typedef struct _GtkWindow GtkWindow;

namespace welmora {

// Shows the text of `file` (a recovery file) in a modal window over `parent`; a file that cannot
// be read shows why. Answers the window, which goes when closed.
GtkWindow* presentRecoveredText(GtkWindow* parent, const std::filesystem::path& file);

}  // namespace welmora
