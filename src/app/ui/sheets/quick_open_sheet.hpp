#pragma once
// Quick open: jump to a note by a fuzzy match of its name.
#include "app/ui/sheets/sheet_content.hpp"

namespace welmora {

SheetContent buildQuickOpenSheet(const SheetContext& context);

}  // namespace welmora
