#include "app/ui/sheets/quick_open_sheet.hpp"

#include <gtk/gtk.h>

namespace welmora {

SheetContent buildQuickOpenSheet(const SheetContext&) {
    SheetContent sheet;
    sheet.title = "Quick Open";
    sheet.content = gtk_label_new("Quick Open");
    return sheet;
}

}  // namespace welmora
