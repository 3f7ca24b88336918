#pragma once
// Each vault's pinned and recent notes, kept in the user's preferences under "sidebar." + the
// vault id as a JSON object {"pinned": [...], "recent": [...]}.
#include "kit/support/preferences.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace welmora::SidebarStore {

struct State {
    std::vector<std::string> pinned;
    std::vector<std::string> recent;
    friend bool operator==(const State&, const State&) = default;
};

std::string key(std::string_view vaultID);
// The stored lists; two empty lists when nothing is stored or the entry does not decode (not
// JSON, a key missing, an element that is not a string). Nothing is written back.
State load(const Preferences& preferences, std::string_view vaultID);
// Stores both lists; a preferences file that cannot be written keeps what it had.
void save(Preferences& preferences, const State& state, std::string_view vaultID);

}  // namespace welmora::SidebarStore
