#pragma once
// Quick open: jump to a note by a fuzzy match of its name or path. The text field keeps the
// keyboard: Up and Down move the highlight, Return opens the highlighted note, Escape closes.
#include "app/ui/sheets/sheet_content.hpp"

namespace welmora {

SheetContent buildQuickOpenSheet(const SheetContext& context);

}  // namespace welmora
