/*
 * Maps each reading theme to a libadwaita colour scheme and keeps the default style manager set to
 * the appearance store's current theme.
 */
#include "app/ui/theme.hpp"

namespace welmora {

AdwColorScheme colorSchemeFor(Appearance::Theme theme) {
    switch (theme) {
        case Appearance::Theme::system: return ADW_COLOR_SCHEME_DEFAULT;
        case Appearance::Theme::light:
        case Appearance::Theme::sepia: return ADW_COLOR_SCHEME_FORCE_LIGHT;
        case Appearance::Theme::dark: return ADW_COLOR_SCHEME_FORCE_DARK;
    }
    // Reached only for a value outside the enumeration: such a value follows the desktop.
    return ADW_COLOR_SCHEME_DEFAULT;
}

ThemeFollower::ThemeFollower(AppearanceStore& appearance) : appearance_(appearance) {
    // Applied at once, since the subscription only fires on later changes.
    apply();
    subscription_ = appearance_.observe([this](AppearanceStore::Change) { apply(); });
}

void ThemeFollower::apply() {
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(), colorSchemeFor(appearance_.appearance().theme));
}

}  // namespace welmora
