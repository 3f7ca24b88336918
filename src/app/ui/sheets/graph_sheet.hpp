#pragma once
// The full-size link graph.
#include "app/ui/sheets/sheet_content.hpp"

namespace welmora {

SheetContent buildGraphSheet(const SheetContext& context);

}  // namespace welmora
