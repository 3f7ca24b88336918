/*
 * Builds the sidebar's context menus as menu models whose items carry a target: a note's relative
 * path, a folder's path, or both as a pair for a move. Small helpers make a targeted item, append
 * it and drop the local reference, so each returned menu holds the only reference to its items and
 * sections, and the caller owns the returned model. moveMenu filters the folders through
 * moveTargets and returns null when none remain; noteRowMenu then leaves out its "Move to"
 * submenu.
 */
#include "app/ui/sidebar/sidebar_menus.hpp"

#include <gio/gio.h>

namespace welmora {

namespace {

GMenuItem* noteItem(const char* label, const char* action, const Note& note) {
    GMenuItem* item = g_menu_item_new(label, nullptr);
    g_menu_item_set_action_and_target_value(item, action, g_variant_new_string(note.relativePath.c_str()));
    return item;
}

// g_menu_append_item copies the item's attributes into the menu, so the item is released at once
// and callers must not use it afterwards.
void append(GMenu* menu, GMenuItem* item) {
    g_menu_append_item(menu, item);
    g_object_unref(item);
}

void appendSection(GMenu* menu, GMenu* section) {
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
}

const char* pinLabel(bool pinned) { return pinned ? "Unpin" : "Pin"; }

}  // namespace

// Example: "my_notes" becomes "my__notes", which the menu shows as "my_notes" with no mnemonic;
// every other byte, UTF-8 included, passes through unchanged.
std::string menuLabelText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// Exact string comparison: each entry equal to the note's folder is dropped and duplicates are
// kept. A note whose folder is "a", with paths {"", "a", "b"}, gets {"", "b"}.
std::vector<std::string> moveTargets(const Note& note, const std::vector<std::string>& folderPaths) {
    const std::string own = note.folder();
    std::vector<std::string> targets;
    for (const auto& folder : folderPaths) {
        if (folder != own) targets.push_back(folder);
    }
    return targets;
}

GMenuModel* noteLinkRowMenu(const Note& note, bool pinned) {
    GMenu* menu = g_menu_new();
    append(menu, noteItem(pinLabel(pinned), "sidebar.toggle-pin", note));
    append(menu, noteItem("Show in Files", "sidebar.show-in-files", note));
    return G_MENU_MODEL(menu);
}

GMenuModel* folderRowMenu(const FileNode& folder) {
    GMenu* menu = g_menu_new();
    // Only the label is escaped; the folder's id goes into the target unchanged, since targets are
    // never read for mnemonics.
    const std::string label = "New Note in \u201C" + menuLabelText(folder.name) + "\u201D\u2026";
    GMenuItem* item = g_menu_item_new(label.c_str(), nullptr);
    g_menu_item_set_action_and_target_value(item, "sidebar.new-note", g_variant_new_string(folder.id.c_str()));
    append(menu, item);
    return G_MENU_MODEL(menu);
}

GMenuModel* moveMenu(const Note& note, const std::vector<std::string>& folderPaths) {
    const auto targets = moveTargets(note, folderPaths);
    if (targets.empty()) return nullptr;
    GMenu* menu = g_menu_new();
    for (const auto& folder : targets) {
        // The empty path is the vault root, so it gets a readable name rather than an empty label.
        const std::string label = folder.empty() ? "(vault root)" : menuLabelText(folder);
        GMenuItem* item = g_menu_item_new(label.c_str(), nullptr);
        g_menu_item_set_action_and_target_value(item, "sidebar.move",
                                                g_variant_new("(ss)", note.relativePath.c_str(), folder.c_str()));
        append(menu, item);
    }
    return G_MENU_MODEL(menu);
}

GMenuModel* noteRowMenu(const Note& note, bool pinned, const std::vector<std::string>& folderPaths) {
    GMenu* menu = g_menu_new();

    GMenu* pin = g_menu_new();
    append(pin, noteItem(pinLabel(pinned), "sidebar.toggle-pin", note));
    appendSection(menu, pin);

    GMenu* edit = g_menu_new();
    append(edit, noteItem("Rename\u2026", "sidebar.rename", note));
    append(edit, noteItem("Duplicate", "sidebar.duplicate", note));
    // The submenu takes its own reference to the model, so the one moveMenu returned is released
    // here.
    if (GMenuModel* move = moveMenu(note, folderPaths)) {
        g_menu_append_submenu(edit, "Move to", move);
        g_object_unref(move);
    }
    appendSection(menu, edit);

    GMenu* show = g_menu_new();
    append(show, noteItem("Show in Files", "sidebar.show-in-files", note));
    appendSection(menu, show);

    GMenu* trash = g_menu_new();
    append(trash, noteItem("Move to Trash", "sidebar.trash", note));
    appendSection(menu, trash);
    return G_MENU_MODEL(menu);
}

}  // namespace welmora
