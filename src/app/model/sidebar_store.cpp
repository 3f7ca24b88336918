/*
 * Keeps each vault's two lists as JSON text in the preferences, under `key(vaultID)`. `load` gives
 * two empty lists on any entry it cannot read, and never throws for bad text. `save` writes both
 * lists at once, and only reports a write that fails.
 */
#include "app/model/sidebar_store.hpp"

#include "kit/support/error.hpp"

#include <nlohmann/json.hpp>

#include <iostream>

namespace welmora::SidebarStore {

namespace {

bool readList(const nlohmann::json& object, const char* name, std::vector<std::string>& out) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_array()) return false;
    for (const auto& element : *it) {
        // One element that is not a string rejects the whole entry; `load` then drops whatever was
        // already read.
        if (!element.is_string()) return false;
        out.push_back(element.get<std::string>());
    }
    return true;
}

}  // namespace

std::string key(std::string_view vaultID) { return "sidebar." + std::string(vaultID); }

State load(const Preferences& preferences, std::string_view vaultID) {
    auto text = preferences.string(key(vaultID));
    if (!text) return {};
    // With exceptions off, bad JSON gives a discarded value instead of a throw.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return {};
    State state;
    if (!readList(json, "pinned", state.pinned) || !readList(json, "recent", state.recent)) return {};
    return state;
}

void save(Preferences& preferences, const State& state, std::string_view vaultID) {
    // `ordered_json` writes "pinned" before "recent".
    nlohmann::ordered_json json = {{"pinned", state.pinned}, {"recent", state.recent}};
    std::string text;
    try {
        text = json.dump();
    } catch (const nlohmann::json::exception&) {
        return;  // a path that is not UTF-8 cannot be encoded: nothing is stored
    }
    try {
        preferences.setString(key(vaultID), text);
    } catch (const Error& e) {
        std::cerr << "Welmora: the sidebar lists could not be stored: " << e.what() << "\n";
    }
}

}  // namespace welmora::SidebarStore
