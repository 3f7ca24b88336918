#include "app/model/appearance_store.hpp"

#include "kit/support/error.hpp"

#include <iostream>

namespace welmora::AppearanceStore {

namespace {
constexpr std::string_view kKey = "appearance";
}

Appearance load(const Preferences& preferences) {
    if (auto text = preferences.string(kKey)) {
        if (auto appearance = Appearance::fromJSONString(*text)) return *appearance;
    }
    return Appearance::defaultAppearance();
}

void save(Preferences& preferences, const Appearance& appearance) {
    try {
        preferences.setString(kKey, appearance.toJSONString());
    } catch (const Error& e) {
        std::cerr << "Welmora: the appearance could not be stored: " << e.what() << "\n";
    }
}

}  // namespace welmora::AppearanceStore
