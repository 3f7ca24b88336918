#include "app/ui/sidebar/sidebar_view.hpp"

#include <gtk/gtk.h>

namespace welmora {

GtkWidget* makeSidebarView(AppModel&, GtkWindow*, const FrameServices&) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(box), gtk_label_new("Notes"));
    return box;
}

}  // namespace welmora
