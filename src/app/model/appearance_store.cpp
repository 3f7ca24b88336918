/*
 * Keeps the reading appearance in memory and mirrors each change to the preferences. A change runs
 * inside the owner's operation: it tells the follower first, then the signal, then queues the
 * write on the worker. Loading and saving are static, so the queued write needs only the lambda's
 * own copies of the preferences and the appearance.
 */
#include "app/model/appearance_store.hpp"

#include "kit/support/error.hpp"

#include <iostream>

namespace welmora {

namespace {
constexpr std::string_view kAppearanceKey = "appearance";
}

AppearanceStore::AppearanceStore(Context context)
    : context_(std::move(context)), appearance_(load(context_.preferences)) {}

void AppearanceStore::setAppearance(const Appearance& appearance) {
    // An equal appearance returns before the operation starts, so it sends no signal and queues no
    // write.
    if (appearance == appearance_) return;
    context_.owner.operation([&] {
        appearance_ = appearance;
        context_.follower.appearanceChanged();
        signal_.changed(Change::appearance);
        // The appearance is captured by value, so a later change cannot alter what this write
        // stores.
        context_.worker.postKept([preferences = context_.preferences, saved = appearance_]() mutable { save(preferences, saved); });
    });
}

Appearance AppearanceStore::load(const Preferences& preferences) {
    if (auto text = preferences.string(kAppearanceKey)) {
        // Text that does not decode falls through to the default, just as when nothing is stored.
        if (auto appearance = Appearance::fromJSONString(*text)) return *appearance;
    }
    return Appearance::defaultAppearance();
}

void AppearanceStore::save(Preferences& preferences, const Appearance& appearance) {
    try {
        preferences.setString(kAppearanceKey, appearance.toJSONString());
    } catch (const Error& e) {
        std::cerr << "Welmora: the appearance could not be stored: " << e.what() << "\n";
    }
}

}  // namespace welmora
