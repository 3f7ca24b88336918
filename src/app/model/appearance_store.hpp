#pragma once
// The reading appearance kept in the user's preferences under "appearance", as JSON text.
#include "kit/pages/appearance.hpp"
#include "kit/support/preferences.hpp"

namespace welmora::AppearanceStore {

// The stored appearance; the default when nothing is stored or it does not decode (a key
// missing, an unknown theme or font).
Appearance load(const Preferences& preferences);
// Stores it; a preferences file that cannot be written keeps what it had.
void save(Preferences& preferences, const Appearance& appearance);

}  // namespace welmora::AppearanceStore
