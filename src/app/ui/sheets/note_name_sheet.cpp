#include "app/ui/sheets/note_name_sheet.hpp"

#include <gtk/gtk.h>

namespace welmora {

SheetContent buildNoteNameSheet(const SheetContext&) {
    SheetContent sheet;
    sheet.title = "Note Name";
    sheet.content = gtk_label_new("Note Name");
    return sheet;
}

}  // namespace welmora
