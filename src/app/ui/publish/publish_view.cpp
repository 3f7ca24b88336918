#include "app/ui/publish/publish_view.hpp"

#include <gtk/gtk.h>

namespace welmora {

GtkWidget* makePublishView(AppModel&, GtkWindow*, const FrameServices&) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(box), gtk_label_new("Publish"));
    return box;
}

}  // namespace welmora
