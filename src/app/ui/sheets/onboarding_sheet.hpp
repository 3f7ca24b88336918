#pragma once
// The first-run slides and the three ways to get a vault.
#include "app/ui/sheets/sheet_content.hpp"

namespace welmora {

SheetContent buildOnboardingSheet(const SheetContext& context);

}  // namespace welmora
