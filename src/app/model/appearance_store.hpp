#pragma once
// The reading appearance: theme, font, font size, line height and line width. It is kept in the
// user's preferences under "appearance", as JSON text, and written on the model's worker.
#include "app/model/serial_worker.hpp"
#include "app/model/store_owner.hpp"
#include "app/model/subscription.hpp"
#include "kit/pages/appearance.hpp"
#include "kit/support/preferences.hpp"

#include <functional>

namespace welmora {

class AppearanceStore {
public:
    // What its signal reports.
    enum class Change { appearance };

    // What draws with the appearance: it hears of every change at once, inside the owner's
    // operation, so that its own changes are delivered with the appearance's.
    class Follower {
    public:
        virtual void appearanceChanged() = 0;

    protected:
        ~Follower() = default;
    };

    // What the store takes from its owner.
    struct Context {
        // Where the appearance is kept, and the worker that writes it there.
        Preferences preferences;
        SerialWorker& worker;
        // A change runs as one operation of the owner.
        StoreOwner& owner;
        Follower& follower;
    };

    // Starts with the stored appearance.
    explicit AppearanceStore(Context context);
    AppearanceStore(const AppearanceStore&) = delete;
    AppearanceStore& operator=(const AppearanceStore&) = delete;

    // Calls `fn` after each change, once the owner's operation under way ends (see hold).
    Subscription observe(std::function<void(Change)> fn) { return signal_.observe(std::move(fn)); }
    // While held, changes are gathered and delivered when the outermost hold ends.
    void hold() { signal_.hold(); }
    void release() { signal_.release(); }

    const Appearance& appearance() const { return appearance_; }
    // Shows the reading in `appearance` and stores it; the same appearance changes nothing.
    void setAppearance(const Appearance& appearance);

    // The stored appearance; the default when nothing is stored or it does not decode (a key
    // missing, an unknown theme or font).
    static Appearance load(const Preferences& preferences);
    // Stores it; a preferences file that cannot be written keeps what it had.
    static void save(Preferences& preferences, const Appearance& appearance);

private:
    Context context_;
    Appearance appearance_;
    HeldSignal<Change> signal_;
};

}  // namespace welmora
