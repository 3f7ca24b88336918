#include "app/ui/sheets/graph_sheet.hpp"

#include <gtk/gtk.h>

namespace welmora {

SheetContent buildGraphSheet(const SheetContext&) {
    SheetContent sheet;
    sheet.title = "Graph";
    sheet.content = gtk_label_new("Graph");
    return sheet;
}

}  // namespace welmora
