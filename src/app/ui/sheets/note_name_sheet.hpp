#pragma once
// The sheet that names a new note or renames one. Return submits a name that is not blank,
// Escape and Cancel close the sheet; the model reports the outcome in its status.
#include "app/model/note_name_request.hpp"
#include "app/ui/sheets/sheet_content.hpp"

#include <string>

namespace welmora {

SheetContent buildNoteNameSheet(const SheetContext& context);

// The folder the named note goes to, as the sheet shows it: the renamed note's folder or the new
// note's folder, "vault root" for the root.
std::string noteNameFolderLabel(const NoteNameRequest& request);

}  // namespace welmora
