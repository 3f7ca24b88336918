#pragma once
// The application's colour scheme follows the reading theme: libadwaita's style manager applies
// it to every window and to the pages of the web views, which see it as prefers-color-scheme.
#include "app/model/appearance_store.hpp"
#include "kit/pages/appearance.hpp"

#include <adwaita.h>

namespace welmora {

// System follows the desktop; light and sepia are light; dark is dark.
AdwColorScheme colorSchemeFor(Appearance::Theme theme);

// Applies the appearance's theme to the default style manager now and after each change of the
// appearance, for as long as it lives. The store must outlive it.
class ThemeFollower {
public:
    explicit ThemeFollower(AppearanceStore& appearance);

private:
    void apply();

    AppearanceStore& appearance_;
    Subscription subscription_;
};

}  // namespace welmora
