#pragma once
// Small pieces the inspector's tabs share: labels that show text exactly as given, the tabs'
// text styles, section headers and lists.
#include <gtk/gtk.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>

namespace welmora::inspector {

// Text styles of the tabs, as CSS classes (installed once per display by installStyle()).
inline constexpr const char* kMedium = "welmora-medium";      // medium weight
inline constexpr const char* kCallout = "welmora-callout";    // a little smaller than body text
inline constexpr const char* kTertiary = "welmora-tertiary";  // fainter than the secondary colour
inline constexpr const char* kSecondary = "dim-label";
inline constexpr const char* kCaption = "caption";

// Adds the tabs' text styles to the display of `widget` (once per display).
void installStyle(GtkWidget* widget);

// A label showing `text` as plain text: no markup, no mnemonic, whatever the text holds. It is
// aligned to the leading edge and may be shortened with an ellipsis; `classes` are added.
GtkWidget* plainLabel(const std::string& text, std::initializer_list<const char*> classes = {});

// A section's title row: the title at the leading edge and, when given, `trailing` at the other.
GtkWidget* sectionHeader(const std::string& title, GtkWidget* trailing = nullptr);

// An empty list of rows that selects nothing, for a section's rows.
GtkWidget* sectionList();
// Appends `child` as a row of `list`, which selects nothing. A row that is one button (a
// rowButton, a textButton) stands for it: the keyboard stops on the row, read by the button's
// name, and Return or Space on it activates the button. A row with controls of its own is a
// stop named `name` before its controls; without a name (a placeholder's text) it is no stop.
void appendRow(GtkWidget* list, GtkWidget* child, const std::string& name = {});

// The rows of a section too many to be made at once: a list of `count` rows of its own, at most
// `height` pixels high and scrolled within, whose rows `makeRow` makes (by index) only as they
// come into view. `makeRow` lives as long as the list.
GtkWidget* longSectionList(std::size_t count, int height, std::function<GtkWidget*(std::size_t)> makeRow);

// Runs `fn` on each click of `button` for as long as the button lives.
void onClicked(GtkWidget* button, std::function<void()> fn);

// A flat button spanning its row whose content is `content`, named `name` for screen readers
// (a button with content of its own has no name otherwise); `fn` runs on a click.
GtkWidget* rowButton(GtkWidget* content, const std::string& name, std::function<void()> fn);

// A button labelled `label` (no mnemonic); `fn` runs on a click.
GtkWidget* textButton(const std::string& label, std::function<void()> fn);

// A text in callout size and the tertiary colour, for a list without rows.
GtkWidget* placeholder(const std::string& text);

// Removes every child of the box `box`.
void clearBox(GtkWidget* box);

}  // namespace welmora::inspector
