#include "app/ui/sheets/api_key_sheet.hpp"

#include <gtk/gtk.h>

namespace welmora {

SheetContent buildAPIKeySheet(const SheetContext&) {
    SheetContent sheet;
    sheet.title = "API Key";
    sheet.content = gtk_label_new("API Key");
    return sheet;
}

}  // namespace welmora
