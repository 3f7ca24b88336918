#pragma once
// The sheet that shows a new agent API key.
#include "app/ui/sheets/sheet_content.hpp"

namespace welmora {

SheetContent buildAPIKeySheet(const SheetContext& context);

}  // namespace welmora
