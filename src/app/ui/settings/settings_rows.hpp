#pragma once
// The small pieces the settings pages are built from: preferences rows and groups with plain-text
// titles, captions, numbers written the same in every locale.
#include <adwaita.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace welmora::settings_rows {

// A number written with `decimals` digits after the point, always with ".", whatever the locale.
std::string fixed(double value, int decimals);
// The whole part of a number (cut toward zero, never rounded up): 16.9 is "16".
std::string wholeNumber(double value);

// The position of `value` in `all`; 0 when it is not there.
template <typename T, std::size_t N>
guint indexOf(const std::array<T, N>& all, T value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (all[i] == value) return static_cast<guint>(i);
    }
    return 0;
}

// A label showing `text` as it is (no markup).
GtkWidget* plainLabel(const std::string& text);
// A small, dimmed, wrapping label under a group's rows.
GtkWidget* caption(const std::string& text);
// A preferences group titled `title`.
GtkWidget* group(const char* title);
// A row with its title on the leading side; titles are plain text.
GtkWidget* actionRow(const std::string& title);
// A row choosing one of `items`.
GtkWidget* comboRow(const std::string& title, const std::vector<std::string>& items);
// A labelled slider followed by its value in a fixed-width, trailing-aligned label.
GtkWidget* sliderRow(const char* title, double min, double max, double step, GtkWidget** scale, GtkWidget** value);
// An icon and a text side by side, coloured together by a style class on the box.
GtkWidget* iconLabel(const char* icon, GtkWidget** image, GtkWidget** label);

// Sets an editable's text only when it differs, so no "changed" is emitted for nothing.
void setText(GtkWidget* editable, const std::string& text);

}  // namespace welmora::settings_rows
