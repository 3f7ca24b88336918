/*
 * Builds the Appearance preferences group: theme and font combo rows, a font-size spin button and
 * sliders for line height and line width, all showing one AppearanceStore. A user change reads the
 * store's whole appearance, replaces one field, writes it back and then refresh() sets every
 * control from the store again. refresh() raises refreshing_ while it sets controls, so the
 * handlers those setters fire return without writing. The group also refreshes on any change the
 * store reports, and attachView keeps it alive as long as its root widget.
 */
#include "app/ui/settings/settings_pages.hpp"
#include "app/ui/settings/settings_rows.hpp"
#include "app/ui/view_binding.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace welmora {

namespace {

using namespace settings_rows;

// Ranges given to the spin button and the two sliders, so the controls offer no value outside
// them.
constexpr double kFontSizeMin = 12, kFontSizeMax = 24;
constexpr double kLineHeightMin = 1.2, kLineHeightMax = 2.2;
constexpr double kMeasureMin = 28, kMeasureMax = 56;

// The combo rows are filled in the order of Appearance::allThemes and allFonts, and a selected
// index maps back through the same arrays, so labels and values stay paired by position.
std::string themeLabel(Appearance::Theme theme) {
    switch (theme) {
        case Appearance::Theme::system: return "System";
        case Appearance::Theme::light: return "Light";
        case Appearance::Theme::dark: return "Dark";
        case Appearance::Theme::sepia: return "Sepia";
    }
    return "";
}

std::string fontLabel(Appearance::Font font) {
    switch (font) {
        case Appearance::Font::system: return "Sans";
        case Appearance::Font::serif: return "Serif";
        case Appearance::Font::mono: return "Mono";
    }
    return "";
}

// The spin shows the whole part, as the row's title does.
gboolean showWholeNumber(GtkSpinButton* spin, gpointer) {
    setText(GTK_WIDGET(spin), wholeNumber(gtk_spin_button_get_value(spin)));
    return TRUE;
}

// Reading the spin's text back keeps a stored fraction: 16.9 stays 16.9 unless another number is
// typed.
gint readTypedNumber(GtkSpinButton* spin, double* value, gpointer) {
    // "input" handler; g_ascii_strtod reads "." as the point in every locale.
    const char* text = gtk_editable_get_text(GTK_EDITABLE(spin));
    char* end = nullptr;
    const double typed = g_ascii_strtod(text, &end);
    // Nothing parsed (end == text) or NaN: GTK_INPUT_ERROR, and the spin keeps its value.
    if (end == text || std::isnan(typed)) return GTK_INPUT_ERROR;
    // Example: the store holds 16.9 and the spin shows "16"; reading "16" back gives whole 16 ==
    // 16, so 16.9 is kept, while typing "18" yields 18 and typing "17.5" yields 17.5.
    const double current = gtk_spin_button_get_value(spin);
    *value = wholeNumber(typed) == wholeNumber(current) ? current : typed;
    return TRUE;
}

class AppearanceGroup {
public:
    explicit AppearanceGroup(AppearanceStore& store) : store_(store) {
        build();
        // Subscribed after build(), so a notification only ever refreshes widgets that exist.
        subscription_ = store_.observe([this](AppearanceStore::Change) { refresh(); });
        // The first fill from the store; the signals it fires are ignored through refreshing_.
        refresh();
    }

    GtkWidget* root() const { return root_; }

private:
    void build() {
        root_ = group("Appearance");
        std::vector<std::string> themes, fonts;
        for (auto theme : Appearance::allThemes) themes.push_back(themeLabel(theme));
        for (auto font : Appearance::allFonts) fonts.push_back(fontLabel(font));

        theme_ = comboRow("Theme", themes);
        signals_.connect<&AppearanceGroup::themeChosen>(theme_, "notify::selected", this);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), theme_);

        font_ = comboRow("Font", fonts);
        signals_.connect<&AppearanceGroup::fontChosen>(font_, "notify::selected", this);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), font_);

        // The font size: the row's title carries the value; the spin button steps it by 1.
        fontSizeRow_ = actionRow("");
        fontSize_ = gtk_spin_button_new_with_range(kFontSizeMin, kFontSizeMax, 1);
        gtk_spin_button_set_digits(GTK_SPIN_BUTTON(fontSize_), 0);
        gtk_widget_set_valign(fontSize_, GTK_ALIGN_CENTER);
        // Plain g_signal_connect with no data: the two formatting handlers use only the spin
        // passed to them.
        g_signal_connect(fontSize_, "output", G_CALLBACK(showWholeNumber), nullptr);
        g_signal_connect(fontSize_, "input", G_CALLBACK(readTypedNumber), nullptr);
        signals_.connect<&AppearanceGroup::fontSizeChanged>(fontSize_, "value-changed", this);
        adw_action_row_add_suffix(ADW_ACTION_ROW(fontSizeRow_), fontSize_);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), fontSizeRow_);

        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_), sliderRow("Line height", kLineHeightMin, kLineHeightMax,
                                                                          0.1, &lineHeight_, &lineHeightValue_));
        signals_.connect<&AppearanceGroup::lineHeightChanged>(lineHeight_, "value-changed", this);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(root_),
                                  sliderRow("Line width", kMeasureMin, kMeasureMax, 1, &measure_, &measureValue_));
        signals_.connect<&AppearanceGroup::measureChanged>(measure_, "value-changed", this);
    }

    void themeChosen(GObject* row, GParamSpec*) {
        const guint index = adw_combo_row_get_selected(ADW_COMBO_ROW(row));
        // An index past the array, as when nothing is selected, is ignored rather than read out of
        // bounds.
        if (refreshing_ || index >= Appearance::allThemes.size()) return;
        change([&](Appearance& a) { a.theme = Appearance::allThemes[index]; });
    }

    void fontChosen(GObject* row, GParamSpec*) {
        const guint index = adw_combo_row_get_selected(ADW_COMBO_ROW(row));
        if (refreshing_ || index >= Appearance::allFonts.size()) return;
        change([&](Appearance& a) { a.font = Appearance::allFonts[index]; });
    }

    // The value may hold a fraction typed into the spin (17.5); only the shown text is cut to the
    // whole part.
    void fontSizeChanged(GtkSpinButton* spin) {
        if (refreshing_) return;
        const double value = gtk_spin_button_get_value(spin);
        change([&](Appearance& a) { a.fontSize = value; });
    }

    void lineHeightChanged(GtkRange* range) {
        if (refreshing_) return;
        const double value = gtk_range_get_value(range);
        change([&](Appearance& a) { a.lineHeight = value; });
    }

    void measureChanged(GtkRange* range) {
        if (refreshing_) return;
        const double value = gtk_range_get_value(range);
        change([&](Appearance& a) { a.measure = value; });
    }

    // Every change goes to the store as a whole appearance with one field replaced.
    template <typename Change>
    void change(Change apply) {
        // Starting from the store's current appearance keeps the other fields as they are; only
        // the one the lambda sets changes.
        Appearance appearance = store_.appearance();
        apply(appearance);
        store_.setAppearance(appearance);
        // Refreshes here as well, so the labels and title follow the value just written.
        refresh();
    }

    void refresh() {
        refreshing_ = true;
        const Appearance& a = store_.appearance();
        // indexOf gives 0 for a value not in the array, so the first entry is shown then.
        adw_combo_row_set_selected(ADW_COMBO_ROW(theme_), indexOf(Appearance::allThemes, a.theme));
        adw_combo_row_set_selected(ADW_COMBO_ROW(font_), indexOf(Appearance::allFonts, a.font));
        // Title shows the whole part: 16.9 becomes "Font size: 16 px"; line height shows one
        // decimal (1.5 as "1.5"), line width e.g. "40 rem".
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(fontSizeRow_),
                                      ("Font size: " + wholeNumber(a.fontSize) + " px").c_str());
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(fontSize_), a.fontSize);
        gtk_range_set_value(GTK_RANGE(lineHeight_), a.lineHeight);
        gtk_label_set_text(GTK_LABEL(lineHeightValue_), fixed(a.lineHeight, 1).c_str());
        gtk_range_set_value(GTK_RANGE(measure_), a.measure);
        gtk_label_set_text(GTK_LABEL(measureValue_), (wholeNumber(a.measure) + " rem").c_str());
        refreshing_ = false;
    }

    AppearanceStore& store_;
    ViewSignals signals_;
    Subscription subscription_;
    bool refreshing_ = false;  // controls are being set from the store: their changes are not the user's
    GtkWidget* root_ = nullptr;
    GtkWidget* theme_ = nullptr;
    GtkWidget* font_ = nullptr;
    GtkWidget* fontSizeRow_ = nullptr;
    GtkWidget* fontSize_ = nullptr;
    GtkWidget* lineHeight_ = nullptr;
    GtkWidget* lineHeightValue_ = nullptr;
    GtkWidget* measure_ = nullptr;
    GtkWidget* measureValue_ = nullptr;
};

}  // namespace

// attachView ties the group's lifetime to its root widget; the caller gets only that widget.
GtkWidget* buildAppearanceGroup(AppearanceStore& appearance) {
    return attachView(std::make_unique<AppearanceGroup>(appearance))->root();
}

}  // namespace welmora
