#pragma once
// The sheet that names a new note or renames one.
#include "app/ui/sheets/sheet_content.hpp"

namespace welmora {

SheetContent buildNoteNameSheet(const SheetContext& context);

}  // namespace welmora
