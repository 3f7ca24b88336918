#include "app/ui/sheets/onboarding_sheet.hpp"

#include <gtk/gtk.h>

namespace welmora {

SheetContent buildOnboardingSheet(const SheetContext&) {
    SheetContent sheet;
    sheet.title = "Welcome to Welmora";
    sheet.content = gtk_label_new("Welcome to Welmora");
    return sheet;
}

}  // namespace welmora
