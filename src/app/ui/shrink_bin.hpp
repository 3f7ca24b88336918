#pragma once
// A container of one widget that may ask for less width than its child: its minimum width is
// one it is told, when that is smaller than the child's. Given less than the child's minimum, it
// lays the child out at that minimum and shows the part that fits. The main window's content
// sits in one, so that the window's minimum (what it asks of the window manager) is the folded
// one at every width: a window manager may then give the unfolded window a width that only the
// folded window fits, and the window folds on that width.
#include <gtk/gtk.h>

#include <optional>

G_BEGIN_DECLS
G_DECLARE_FINAL_TYPE(WelmoraShrinkBin, welmora_shrink_bin, WELMORA, SHRINK_BIN, GtkWidget)
G_END_DECLS

namespace welmora {

// A new bin holding `child`, asking for the child's own minimum width.
GtkWidget* newShrinkBin(GtkWidget* child);
// The bin's minimum width from now on: `width` where the child's minimum is larger; the child's
// own with nothing.
void setShrinkBinMinimum(GtkWidget* bin, std::optional<int> width);

}  // namespace welmora
