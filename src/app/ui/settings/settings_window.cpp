#include "app/ui/settings/settings_window.hpp"

#include "kit/ai/llm_config.hpp"
#include "kit/support/environment.hpp"
#include "kit/support/error.hpp"

#include <adwaita.h>

#include <charconv>
#include <memory>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

namespace welmora {

namespace {

constexpr const char* kOpenSettingsKey = "welmora-settings-window";  // on the parent: its open settings window
constexpr const char* kIsSettingsKey = "welmora-is-settings-window";
constexpr int kMaskLength = 24;
constexpr double kFontSizeMin = 12, kFontSizeMax = 24;
constexpr double kLineHeightMin = 1.2, kLineHeightMax = 2.2;
constexpr double kMeasureMin = 28, kMeasureMax = 56;
// An OpenAI-compatible server on this machine, as local model servers listen by default.
constexpr const char* kBaseURLPlaceholder = "http://localhost:11434/v1";

// A number written with `decimals` digits after the point, always with ".", whatever the locale.
std::string fixed(double value, int decimals) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (error != std::errc()) return "—";
    std::string text(buffer, end);
    if (text == "-0") text = "0";
    return text;
}

// The whole part of a number (cut toward zero, never rounded up): 16.9 is "16".
std::string wholeNumber(double value) { return fixed(std::trunc(value), 0); }

std::string_view trimmed(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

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

template <typename T, std::size_t N>
guint indexOf(const std::array<T, N>& all, T value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (all[i] == value) return static_cast<guint>(i);
    }
    return 0;
}

GtkWidget* plainLabel(const std::string& text) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    return label;
}

GtkWidget* caption(const std::string& text) {
    GtkWidget* label = plainLabel(text);
    gtk_widget_add_css_class(label, "caption");
    gtk_widget_add_css_class(label, "dim-label");
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_margin_top(label, 8);
    return label;
}

// A row with its title on the leading side; titles are plain text.
GtkWidget* actionRow(const std::string& title) {
    GtkWidget* row = adw_action_row_new();
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    return row;
}

GtkWidget* comboRow(const std::string& title, const std::vector<std::string>& items) {
    GtkStringList* list = gtk_string_list_new(nullptr);
    for (const auto& item : items) gtk_string_list_append(list, item.c_str());
    GtkWidget* row = adw_combo_row_new();
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    adw_combo_row_set_model(ADW_COMBO_ROW(row), G_LIST_MODEL(list));
    g_object_unref(list);
    return row;
}

// An icon and a text side by side, coloured together by a style class on the box.
GtkWidget* iconLabel(const char* icon, GtkWidget** image, GtkWidget** label) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    *image = gtk_image_new_from_icon_name(icon);
    *label = gtk_label_new(nullptr);
    gtk_box_append(GTK_BOX(box), *image);
    gtk_box_append(GTK_BOX(box), *label);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    return box;
}

void setText(GtkWidget* editable, const std::string& text) {
    if (text != gtk_editable_get_text(GTK_EDITABLE(editable))) gtk_editable_set_text(GTK_EDITABLE(editable), text.c_str());
}

void copyToClipboard(GtkWidget* widget, const std::string& text) {
    gdk_clipboard_set_text(gtk_widget_get_clipboard(widget), text.c_str());
}

// One settings window: its widgets, the AI section's state, and its subscription to the model.
// It lives as long as its window and goes when the window is destroyed.
class SettingsWindow {
public:
    SettingsWindow(GtkWindow* parent, AppModel& model, SettingsServices services)
        : model_(model), services_(std::move(services)), config_(model.llmConfig()),
          llmProvider_(config_.selectedProvider()) {
        window_ = adw_preferences_window_new();
        g_object_set_data(G_OBJECT(window_), kIsSettingsKey, GINT_TO_POINTER(1));
        gtk_window_set_title(GTK_WINDOW(window_), "Settings");
        gtk_window_set_default_size(GTK_WINDOW(window_), 520, 720);
        adw_preferences_window_set_search_enabled(ADW_PREFERENCES_WINDOW(window_), FALSE);
        if (parent) {
            gtk_window_set_transient_for(GTK_WINDOW(window_), parent);
            gtk_window_set_destroy_with_parent(GTK_WINDOW(window_), TRUE);
            if (GtkApplication* app = gtk_window_get_application(parent)) gtk_window_set_application(GTK_WINDOW(window_), app);
        }
        general_ = buildGeneral();
        adw_preferences_window_add(ADW_PREFERENCES_WINDOW(window_), ADW_PREFERENCES_PAGE(general_));
        adw_preferences_window_add(ADW_PREFERENCES_WINDOW(window_), ADW_PREFERENCES_PAGE(buildAbout()));

        // The AI section reloads each time General is shown: now, and on every return to it.
        connect(window_, "notify::visible-page", G_CALLBACK(+[](GObject* window, GParamSpec*, gpointer self) {
                    auto* s = static_cast<SettingsWindow*>(self);
                    if (adw_preferences_window_get_visible_page(ADW_PREFERENCES_WINDOW(window)) ==
                        ADW_PREFERENCES_PAGE(s->general_))
                        s->syncProvider();
                }));
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             delete static_cast<SettingsWindow*>(self);
                         }),
                         this);

        subscription_ = model_.observe([this](Field field) {
            switch (field) {
                case Field::appearance:
                case Field::serverRunning:
                case Field::serverURL:
                case Field::agentKey:
                case Field::showKeySheet: refresh(); break;
                case Field::keyring:
                    // The keyring answered: the saved mark shows what it holds (a typed key stays).
                    llmKeySaved_ = config_.hasStoredKey(llmProvider_);
                    refreshAI();
                    break;
                default: break;
            }
        });
        refresh();
        syncProvider();
    }

    ~SettingsWindow() {
        alive_.reset();
        subscription_ = Subscription();
        for (auto [instance, id] : handlers_) g_signal_handler_disconnect(instance, id);
    }

    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    GtkWindow* window() const { return GTK_WINDOW(window_); }

private:
    // Connects a handler given this object, disconnected again when the object goes (the window's
    // widgets are torn down after that).
    void connect(gpointer instance, const char* signal, GCallback callback) {
        handlers_.emplace_back(instance, g_signal_connect(instance, signal, callback, this));
    }

    GtkWidget* buildGeneral() {
        GtkWidget* page = adw_preferences_page_new();
        adw_preferences_page_set_title(ADW_PREFERENCES_PAGE(page), "General");
        adw_preferences_page_set_icon_name(ADW_PREFERENCES_PAGE(page), "emblem-system-symbolic");
        adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(buildAppearance()));
        adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(buildServer()));
        adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(buildKey()));
        adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(buildAI()));
        return page;
    }

    static GtkWidget* group(const char* title) {
        GtkWidget* group = adw_preferences_group_new();
        adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), title);
        return group;
    }

    // ---- Appearance ----

    GtkWidget* buildAppearance() {
        GtkWidget* appearance = group("Appearance");
        std::vector<std::string> themes, fonts;
        for (auto theme : Appearance::allThemes) themes.push_back(themeLabel(theme));
        for (auto font : Appearance::allFonts) fonts.push_back(fontLabel(font));

        theme_ = comboRow("Theme", themes);
        connect(theme_, "notify::selected", G_CALLBACK(+[](GObject* row, GParamSpec*, gpointer self) {
                    auto* s = static_cast<SettingsWindow*>(self);
                    const guint index = adw_combo_row_get_selected(ADW_COMBO_ROW(row));
                    if (s->refreshing_ || index >= Appearance::allThemes.size()) return;
                    s->changeAppearance([&](Appearance& a) { a.theme = Appearance::allThemes[index]; });
                }));
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(appearance), theme_);

        font_ = comboRow("Font", fonts);
        connect(font_, "notify::selected", G_CALLBACK(+[](GObject* row, GParamSpec*, gpointer self) {
                    auto* s = static_cast<SettingsWindow*>(self);
                    const guint index = adw_combo_row_get_selected(ADW_COMBO_ROW(row));
                    if (s->refreshing_ || index >= Appearance::allFonts.size()) return;
                    s->changeAppearance([&](Appearance& a) { a.font = Appearance::allFonts[index]; });
                }));
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(appearance), font_);

        // The font size: the row's title carries the value; the spin button steps it by 1.
        fontSizeRow_ = actionRow("");
        fontSize_ = gtk_spin_button_new_with_range(kFontSizeMin, kFontSizeMax, 1);
        gtk_spin_button_set_digits(GTK_SPIN_BUTTON(fontSize_), 0);
        gtk_widget_set_valign(fontSize_, GTK_ALIGN_CENTER);
        // The spin shows the whole part, as the title does, and reading its text back keeps a
        // stored fraction (16.9 stays 16.9 unless another number is typed).
        g_signal_connect(fontSize_, "output", G_CALLBACK(+[](GtkSpinButton* spin, gpointer) -> gboolean {
                             setText(GTK_WIDGET(spin), wholeNumber(gtk_spin_button_get_value(spin)));
                             return TRUE;
                         }),
                         nullptr);
        g_signal_connect(fontSize_, "input", G_CALLBACK(+[](GtkSpinButton* spin, double* value, gpointer) -> gint {
                             const char* text = gtk_editable_get_text(GTK_EDITABLE(spin));
                             char* end = nullptr;
                             const double typed = g_ascii_strtod(text, &end);
                             if (end == text || std::isnan(typed)) return GTK_INPUT_ERROR;
                             const double current = gtk_spin_button_get_value(spin);
                             *value = wholeNumber(typed) == wholeNumber(current) ? current : typed;
                             return TRUE;
                         }),
                         nullptr);
        connect(fontSize_, "value-changed", G_CALLBACK(+[](GtkSpinButton* spin, gpointer self) {
                    auto* s = static_cast<SettingsWindow*>(self);
                    if (s->refreshing_) return;
                    const double value = gtk_spin_button_get_value(spin);
                    s->changeAppearance([&](Appearance& a) { a.fontSize = value; });
                }));
        adw_action_row_add_suffix(ADW_ACTION_ROW(fontSizeRow_), fontSize_);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(appearance), fontSizeRow_);

        adw_preferences_group_add(ADW_PREFERENCES_GROUP(appearance),
                                  sliderRow("Line height", kLineHeightMin, kLineHeightMax, 0.1, &lineHeight_,
                                            &lineHeightValue_));
        connect(lineHeight_, "value-changed", G_CALLBACK(+[](GtkRange* range, gpointer self) {
                    auto* s = static_cast<SettingsWindow*>(self);
                    if (s->refreshing_) return;
                    const double value = gtk_range_get_value(range);
                    s->changeAppearance([&](Appearance& a) { a.lineHeight = value; });
                }));
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(appearance),
                                  sliderRow("Line width", kMeasureMin, kMeasureMax, 1, &measure_, &measureValue_));
        connect(measure_, "value-changed", G_CALLBACK(+[](GtkRange* range, gpointer self) {
                    auto* s = static_cast<SettingsWindow*>(self);
                    if (s->refreshing_) return;
                    const double value = gtk_range_get_value(range);
                    s->changeAppearance([&](Appearance& a) { a.measure = value; });
                }));
        return appearance;
    }

    // A labelled slider followed by its value in a fixed-width, trailing-aligned label.
    static GtkWidget* sliderRow(const char* title, double min, double max, double step, GtkWidget** scale,
                                GtkWidget** value) {
        GtkWidget* row = actionRow(title);
        *scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, min, max, step);
        gtk_scale_set_draw_value(GTK_SCALE(*scale), FALSE);
        gtk_widget_set_hexpand(*scale, TRUE);
        gtk_widget_set_size_request(*scale, 180, -1);
        gtk_widget_set_valign(*scale, GTK_ALIGN_CENTER);
        *value = gtk_label_new(nullptr);
        gtk_label_set_xalign(GTK_LABEL(*value), 1);
        gtk_widget_set_size_request(*value, 56, -1);
        gtk_widget_add_css_class(*value, "numeric");
        gtk_widget_add_css_class(*value, "dim-label");
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), *scale);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), *value);
        return row;
    }

    // Every appearance change goes to the model as a whole appearance with one field replaced.
    template <typename Change>
    void changeAppearance(Change change) {
        Appearance appearance = model_.appearance();
        change(appearance);
        model_.setAppearance(appearance);
        refresh();
    }

    // ---- Agent API server ----

    GtkWidget* buildServer() {
        GtkWidget* server = group("Agent API server");
        GtkWidget* status = actionRow("Status");
        statusBox_ = iconLabel("radio-symbolic", &statusIcon_, &statusLabel_);
        adw_action_row_add_suffix(ADW_ACTION_ROW(status), statusBox_);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(server), status);

        GtkWidget* rest = actionRow("REST");
        rest_ = gtk_label_new(nullptr);
        gtk_label_set_selectable(GTK_LABEL(rest_), TRUE);
        gtk_widget_add_css_class(rest_, "dim-label");
        gtk_widget_set_valign(rest_, GTK_ALIGN_CENTER);
        adw_action_row_add_suffix(ADW_ACTION_ROW(rest), rest_);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(server), rest);
        return server;
    }

    // ---- API key ----

    GtkWidget* buildKey() {
        GtkWidget* keyGroup = group("API key");
        GtkWidget* row = actionRow("Key");
        key_ = gtk_label_new(nullptr);
        gtk_widget_add_css_class(key_, "monospace");
        gtk_label_set_selectable(GTK_LABEL(key_), TRUE);
        gtk_label_set_single_line_mode(GTK_LABEL(key_), TRUE);
        gtk_label_set_ellipsize(GTK_LABEL(key_), PANGO_ELLIPSIZE_MIDDLE);
        gtk_label_set_width_chars(GTK_LABEL(key_), kMaskLength);
        gtk_label_set_max_width_chars(GTK_LABEL(key_), kMaskLength);
        gtk_widget_set_valign(key_, GTK_ALIGN_CENTER);
        reveal_ = gtk_button_new_with_label("Reveal");
        gtk_widget_set_valign(reveal_, GTK_ALIGN_CENTER);
        connect(reveal_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                    auto* s = static_cast<SettingsWindow*>(self);
                    s->revealKey_ = !s->revealKey_;
                    s->refresh();
                }));
        GtkWidget* copy = gtk_button_new_with_label("Copy");
        gtk_widget_set_valign(copy, GTK_ALIGN_CENTER);
        connect(copy, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer self) {
                    const AgentKey& key = static_cast<SettingsWindow*>(self)->model_.apiKeys();
                    if (key.isReady()) copyToClipboard(GTK_WIDGET(button), key.token());
                }));
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), key_);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), reveal_);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), copy);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(keyGroup), row);

        GtkWidget* rotate = gtk_button_new_with_label("Rotate key…");
        gtk_widget_add_css_class(rotate, "destructive-action");
        gtk_widget_set_tooltip_text(rotate, "Generate a new key; existing agents must update.");
        gtk_widget_set_halign(rotate, GTK_ALIGN_START);
        gtk_widget_set_margin_top(rotate, 12);
        // No confirmation: the model makes and stores a new key and asks for the key sheet.
        connect(rotate, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                    auto* s = static_cast<SettingsWindow*>(self);
                    s->model_.rotateAPIKey();
                    s->refresh();
                }));
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(keyGroup), rotate);
        return keyGroup;
    }

    // ---- AI enhancement ----

    GtkWidget* buildAI() {
        GtkWidget* ai = group("AI enhancement");
        std::vector<std::string> kinds;
        for (auto kind : allLLMProviderKinds) kinds.emplace_back(displayName(kind));
        provider_ = comboRow("Provider", kinds);
        connect(provider_, "notify::selected", G_CALLBACK(+[](GObject* row, GParamSpec*, gpointer self) {
                    auto* s = static_cast<SettingsWindow*>(self);
                    const guint index = adw_combo_row_get_selected(ADW_COMBO_ROW(row));
                    if (s->refreshing_ || index >= allLLMProviderKinds.size()) return;
                    s->chooseProvider(allLLMProviderKinds[index]);
                }));
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(ai), provider_);

        GtkWidget* modelRow = actionRow("Model");
        modelField_ = gtk_entry_new();
        gtk_widget_set_valign(modelField_, GTK_ALIGN_CENTER);
        gtk_editable_set_width_chars(GTK_EDITABLE(modelField_), 22);
        connect(modelField_, "changed", G_CALLBACK(+[](GtkEditable* entry, gpointer self) {
                    auto* s = static_cast<SettingsWindow*>(self);
                    if (s->syncing_) return;
                    s->store([&] { s->config_.setModel(gtk_editable_get_text(entry), s->llmProvider_); });
                }));
        adw_action_row_add_suffix(ADW_ACTION_ROW(modelRow), modelField_);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(ai), modelRow);

        baseRow_ = actionRow("Base URL");
        base_ = gtk_entry_new();
        gtk_widget_set_valign(base_, GTK_ALIGN_CENTER);
        gtk_editable_set_width_chars(GTK_EDITABLE(base_), 22);
        gtk_entry_set_placeholder_text(GTK_ENTRY(base_), kBaseURLPlaceholder);
        connect(base_, "changed", G_CALLBACK(+[](GtkEditable* entry, gpointer self) {
                    auto* s = static_cast<SettingsWindow*>(self);
                    if (s->syncing_) return;
                    s->store([&] { s->config_.setCustomBaseURL(gtk_editable_get_text(entry)); });
                }));
        adw_action_row_add_suffix(ADW_ACTION_ROW(baseRow_), base_);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(ai), baseRow_);

        // An environment variable supplies the key: say which, and nothing else.
        envRow_ = actionRow("Status");
        GtkWidget* envIcon = nullptr;
        GtkWidget* envBox = iconLabel("emblem-ok-symbolic", &envIcon, &envLabel_);
        gtk_widget_add_css_class(envBox, "success");
        adw_action_row_add_suffix(ADW_ACTION_ROW(envRow_), envBox);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(ai), envRow_);

        keyRow_ = actionRow("API key");
        keyEntry_ = gtk_password_entry_new();
        gtk_widget_set_valign(keyEntry_, GTK_ALIGN_CENTER);
        gtk_editable_set_width_chars(GTK_EDITABLE(keyEntry_), 18);
        connect(keyEntry_, "changed", G_CALLBACK(+[](GtkEditable*, gpointer self) {
                    static_cast<SettingsWindow*>(self)->refreshAI();
                }));
        save_ = gtk_button_new_with_label("Save");
        gtk_widget_set_valign(save_, GTK_ALIGN_CENTER);
        connect(save_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                    static_cast<SettingsWindow*>(self)->saveKey();
                }));
        adw_action_row_add_suffix(ADW_ACTION_ROW(keyRow_), keyEntry_);
        adw_action_row_add_suffix(ADW_ACTION_ROW(keyRow_), save_);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(ai), keyRow_);

        savedRow_ = actionRow("");
        GtkWidget* savedIcon = nullptr;
        GtkWidget* savedLabel = nullptr;
        GtkWidget* saved = iconLabel("emblem-ok-symbolic", &savedIcon, &savedLabel);
        gtk_label_set_text(GTK_LABEL(savedLabel), "Saved in keyring");
        gtk_widget_add_css_class(saved, "success");
        gtk_widget_add_css_class(saved, "caption");
        adw_action_row_add_prefix(ADW_ACTION_ROW(savedRow_), saved);
        GtkWidget* clear = gtk_button_new_with_label("Clear");
        gtk_widget_add_css_class(clear, "destructive-action");
        gtk_widget_set_valign(clear, GTK_ALIGN_CENTER);
        connect(clear, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                    static_cast<SettingsWindow*>(self)->clearKey();
                }));
        adw_action_row_add_suffix(ADW_ACTION_ROW(savedRow_), clear);
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(ai), savedRow_);

        envCaption_ = caption("An environment variable is set and takes precedence over a saved key.");
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(ai), envCaption_);
        footer_ = caption("");
        gtk_label_set_markup(GTK_LABEL(footer_),
                             "Used for notes with <tt>enhance: ai</tt>, the “Filter mentions with AI” and “Draft with "
                             "AI” actions, and <tt>welmora lint --suggest</tt>. Stored in your keyring; never "
                             "committed.");
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(ai), footer_);
        return ai;
    }

    // Writes one AI setting; a preferences file that cannot be written leaves the setting as it
    // was (the window shows no messages).
    template <typename Write>
    static void store(Write write) {
        try {
            write();
        } catch (const Error& e) {
            g_warning("Could not store a setting: %s", e.what());
        }
    }

    void chooseProvider(LLMProviderKind kind) {
        store([&] { config_.setSelectedProvider(kind); });
        llmProvider_ = kind;
        syncProvider();
    }

    // Reloads the AI section for the kind shown. The model field takes the resolved model id,
    // which is stored as the kind's preference when it changed, unless it is the environment's
    // override (an override is never made a setting). The base address is shown as resolved;
    // what it shows is the stored value or the override, so nothing is written back. A
    // half-typed key is dropped.
    void syncProvider() {
        syncing_ = true;
        const std::string model = config_.model(llmProvider_);
        const bool modelChanged = model != gtk_editable_get_text(GTK_EDITABLE(modelField_));
        setText(modelField_, model);
        setText(base_, config_.customBaseURL());
        llmKeySaved_ = config_.hasStoredKey(llmProvider_);
        // What the keyring holds is asked again; its answer comes back as a change of the model.
        model_.refreshLLMKey(llmProvider_);
        setText(keyEntry_, "");
        syncing_ = false;
        const auto override = processEnvironment()("WELMORA_ENHANCE_MODEL");
        if (modelChanged && !(override && !override->empty())) store([&] { config_.setModel(model, llmProvider_); });
        refreshAI();
    }

    // Stores the typed key without surrounding blanks, in the background (the keyring may ask
    // its user first). Only a key the keyring took empties the field and shows the saved mark;
    // when the keyring refuses it, a toast says so and the typed key stays where it is.
    void saveKey() {
        const std::string typed = gtk_editable_get_text(GTK_EDITABLE(keyEntry_));
        const std::string key(trimmed(typed, " \t\r\n\v\f"));
        if (key.empty() || keyringBusy_) return;
        keyringBusy_ = true;
        refreshAI();
        const LLMProviderKind kind = llmProvider_;
        model_.storeLLMKey(kind, key, [this, alive = std::weak_ptr<int>(alive_), kind, typed](bool stored) {
            if (!alive.lock()) return;
            keyringBusy_ = false;
            if (!stored) {
                toast("The keyring did not save the key.");
            } else if (kind == llmProvider_ && typed == gtk_editable_get_text(GTK_EDITABLE(keyEntry_))) {
                setText(keyEntry_, "");
            }
            llmKeySaved_ = config_.hasStoredKey(llmProvider_);
            refreshAI();
        });
    }

    // Removes the shown kind's key from the keyring, in the background; a removal the keyring
    // refuses leaves the saved mark and says so.
    void clearKey() {
        if (keyringBusy_) return;
        keyringBusy_ = true;
        refreshAI();
        model_.clearLLMKey(llmProvider_, [this, alive = std::weak_ptr<int>(alive_)](bool) {
            if (!alive.lock()) return;
            keyringBusy_ = false;
            llmKeySaved_ = config_.hasStoredKey(llmProvider_);
            if (llmKeySaved_) toast("The keyring did not remove the key.");
            refreshAI();
        });
    }

    void toast(const char* text) {
        AdwToast* toast = adw_toast_new(text);
        adw_toast_set_timeout(toast, 0);  // stays until dismissed: a refusal must not pass unseen
        adw_preferences_window_add_toast(ADW_PREFERENCES_WINDOW(window_), toast);
    }

    void refreshAI() {
        refreshing_ = true;
        adw_combo_row_set_selected(ADW_COMBO_ROW(provider_), indexOf(allLLMProviderKinds, llmProvider_));
        refreshing_ = false;
        gtk_entry_set_placeholder_text(GTK_ENTRY(modelField_), std::string(defaultModel(llmProvider_)).c_str());
        gtk_widget_set_visible(baseRow_, llmProvider_ == LLMProviderKind::openAICompatible);
        const bool fromEnvironment = config_.environmentKeySet(llmProvider_);
        gtk_label_set_text(GTK_LABEL(envLabel_), ("Using " + std::string(primaryEnvVar(llmProvider_))).c_str());
        gtk_widget_set_visible(envRow_, fromEnvironment);
        gtk_widget_set_visible(envCaption_, fromEnvironment);
        gtk_widget_set_visible(keyRow_, !fromEnvironment);
        gtk_widget_set_visible(savedRow_, !fromEnvironment && llmKeySaved_);
        gtk_widget_set_visible(footer_, !fromEnvironment);
        g_object_set(keyEntry_, "placeholder-text",
                     llmProvider_ == LLMProviderKind::openAICompatible ? "(optional for local servers)" : "API key",
                     nullptr);
        // Line breaks count as text here; only spaces and tabs are blank. While the keyring works
        // on a Save or a Clear, neither is offered again.
        gtk_widget_set_sensitive(save_,
                                 !keyringBusy_ && !trimmed(gtk_editable_get_text(GTK_EDITABLE(keyEntry_)), " \t").empty());
        gtk_widget_set_sensitive(savedRow_, !keyringBusy_);
    }

    // ---- About ----

    GtkWidget* buildAbout() {
        GtkWidget* page = adw_preferences_page_new();
        adw_preferences_page_set_title(ADW_PREFERENCES_PAGE(page), "About");
        adw_preferences_page_set_icon_name(ADW_PREFERENCES_PAGE(page), "help-about-symbolic");
        GtkWidget* aboutGroup = adw_preferences_group_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
        gtk_widget_set_halign(box, GTK_ALIGN_FILL);
        gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
        for (auto side : {&gtk_widget_set_margin_top, &gtk_widget_set_margin_bottom, &gtk_widget_set_margin_start,
                          &gtk_widget_set_margin_end})
            side(box, 24);
        gtk_widget_set_size_request(box, -1, 360);

        // The application icon, when the icon theme has it.
        constexpr const char* kIcon = "org.welmora.Welmora";
        if (gtk_icon_theme_has_icon(gtk_icon_theme_get_for_display(gdk_display_get_default()), kIcon)) {
            GtkWidget* icon = gtk_image_new_from_icon_name(kIcon);
            gtk_image_set_pixel_size(GTK_IMAGE(icon), 84);
            gtk_box_append(GTK_BOX(box), icon);
        }

        GtkWidget* names = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
        GtkWidget* name = plainLabel(AppInfo::appName());
        gtk_widget_add_css_class(name, "title-2");
        GtkWidget* version = plainLabel("Version " + AppInfo::version());
        gtk_widget_add_css_class(version, "dim-label");
        gtk_box_append(GTK_BOX(names), name);
        gtk_box_append(GTK_BOX(names), version);
        gtk_box_append(GTK_BOX(box), names);

        GtkWidget* blurb = plainLabel("A native Markdown vault reader & publisher.");
        gtk_label_set_wrap(GTK_LABEL(blurb), TRUE);
        gtk_label_set_justify(GTK_LABEL(blurb), GTK_JUSTIFY_CENTER);
        gtk_widget_add_css_class(blurb, "dim-label");
        gtk_box_append(GTK_BOX(box), blurb);

        GtkWidget* divider = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
        gtk_widget_set_size_request(divider, 220, -1);
        gtk_widget_set_halign(divider, GTK_ALIGN_CENTER);
        gtk_box_append(GTK_BOX(box), divider);

        GtkWidget* contact = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        // The support row only when this build names an address: none is made up.
        GtkWidget* support = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
        gtk_widget_set_halign(support, GTK_ALIGN_CENTER);
        GtkWidget* supportLabel = plainLabel("Support:");
        gtk_widget_add_css_class(supportLabel, "dim-label");
        GtkWidget* supportLink = gtk_button_new_with_label(services_.supportAddress.c_str());
        gtk_widget_add_css_class(supportLink, "link");
        gtk_widget_add_css_class(supportLink, "flat");
        connect(supportLink, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                    auto* s = static_cast<SettingsWindow*>(self);
                    AppInfo::contactSupport(s->services_.supportAddress, s->services_.openURI);
                }));
        gtk_box_append(GTK_BOX(support), supportLabel);
        gtk_box_append(GTK_BOX(support), supportLink);
        gtk_widget_set_visible(support, !services_.supportAddress.empty());
        gtk_box_append(GTK_BOX(contact), support);
        GtkWidget* legal = plainLabel("© The Welmora developers. Provided as is, without warranty.");
        gtk_widget_add_css_class(legal, "caption");
        gtk_widget_add_css_class(legal, "dim-label");
        gtk_box_append(GTK_BOX(contact), legal);
        gtk_box_append(GTK_BOX(box), contact);

        adw_preferences_group_add(ADW_PREFERENCES_GROUP(aboutGroup), box);
        adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(aboutGroup));
        return page;
    }

    // ---- refresh from the model ----

    void refresh() {
        refreshing_ = true;
        const Appearance& a = model_.appearance();
        adw_combo_row_set_selected(ADW_COMBO_ROW(theme_), indexOf(Appearance::allThemes, a.theme));
        adw_combo_row_set_selected(ADW_COMBO_ROW(font_), indexOf(Appearance::allFonts, a.font));
        adw_preferences_row_set_title(ADW_PREFERENCES_ROW(fontSizeRow_), ("Font size: " + wholeNumber(a.fontSize) + " px").c_str());
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(fontSize_), a.fontSize);
        gtk_range_set_value(GTK_RANGE(lineHeight_), a.lineHeight);
        gtk_label_set_text(GTK_LABEL(lineHeightValue_), fixed(a.lineHeight, 1).c_str());
        gtk_range_set_value(GTK_RANGE(measure_), a.measure);
        gtk_label_set_text(GTK_LABEL(measureValue_), (wholeNumber(a.measure) + " rem").c_str());
        refreshing_ = false;

        const bool running = model_.serverRunning();
        gtk_image_set_from_icon_name(GTK_IMAGE(statusIcon_), running ? "media-record-symbolic" : "radio-symbolic");
        gtk_label_set_text(GTK_LABEL(statusLabel_), running ? "Running" : "Stopped");
        if (running) {
            gtk_widget_remove_css_class(statusBox_, "dim-label");
            gtk_widget_add_css_class(statusBox_, "success");
        } else {
            gtk_widget_remove_css_class(statusBox_, "success");
            gtk_widget_add_css_class(statusBox_, "dim-label");
        }
        const auto& url = model_.serverURL();
        gtk_label_set_text(GTK_LABEL(rest_), url ? (*url + "/api/v1").c_str() : "—");

        const std::string mask = [] {
            std::string bullets;
            for (int i = 0; i < kMaskLength; ++i) bullets += "•";
            return bullets;
        }();
        const AgentKey& agentKey = model_.apiKeys();
        const std::string shown = agentKey.isReady() ? agentKey.token() : "Waiting for the keyring…";
        gtk_label_set_text(GTK_LABEL(key_), revealKey_ ? shown.c_str() : mask.c_str());
        gtk_button_set_label(GTK_BUTTON(reveal_), revealKey_ ? "Hide" : "Reveal");
    }

    AppModel& model_;
    SettingsServices services_;
    LLMConfig config_;
    GtkWidget* window_ = nullptr;
    GtkWidget* general_ = nullptr;
    std::vector<std::pair<gpointer, gulong>> handlers_;
    Subscription subscription_;
    bool refreshing_ = false;  // controls are being set from the model: their changes are not the user's
    bool syncing_ = false;     // the AI fields are being set by syncProvider()
    bool keyringBusy_ = false;  // a Save or Clear waits for the keyring
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    GtkWidget* theme_ = nullptr;
    GtkWidget* font_ = nullptr;
    GtkWidget* fontSizeRow_ = nullptr;
    GtkWidget* fontSize_ = nullptr;
    GtkWidget* lineHeight_ = nullptr;
    GtkWidget* lineHeightValue_ = nullptr;
    GtkWidget* measure_ = nullptr;
    GtkWidget* measureValue_ = nullptr;

    GtkWidget* statusBox_ = nullptr;
    GtkWidget* statusIcon_ = nullptr;
    GtkWidget* statusLabel_ = nullptr;
    GtkWidget* rest_ = nullptr;

    bool revealKey_ = false;
    GtkWidget* key_ = nullptr;
    GtkWidget* reveal_ = nullptr;

    LLMProviderKind llmProvider_;
    bool llmKeySaved_ = false;
    GtkWidget* provider_ = nullptr;
    GtkWidget* modelField_ = nullptr;
    GtkWidget* baseRow_ = nullptr;
    GtkWidget* base_ = nullptr;
    GtkWidget* envRow_ = nullptr;
    GtkWidget* envLabel_ = nullptr;
    GtkWidget* envCaption_ = nullptr;
    GtkWidget* keyRow_ = nullptr;
    GtkWidget* keyEntry_ = nullptr;
    GtkWidget* save_ = nullptr;
    GtkWidget* savedRow_ = nullptr;
    GtkWidget* footer_ = nullptr;
};

}  // namespace

GtkWindow* presentSettingsWindow(GtkWindow* parent, AppModel& model, const SettingsServices& services) {
    // Asked from the settings window itself (its accelerator): that window comes forward.
    if (parent && g_object_get_data(G_OBJECT(parent), kIsSettingsKey)) {
        gtk_window_present(parent);
        return parent;
    }
    if (parent) {
        if (auto* open = static_cast<GtkWindow*>(g_object_get_data(G_OBJECT(parent), kOpenSettingsKey))) {
            gtk_window_present(open);
            return open;
        }
    }
    GtkWindow* window = (new SettingsWindow(parent, model, services))->window();
    if (parent) {
        g_object_set_data(G_OBJECT(parent), kOpenSettingsKey, window);
        g_signal_connect_object(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer parent) {
                                    g_object_set_data(G_OBJECT(parent), kOpenSettingsKey, nullptr);
                                }),
                                parent, GConnectFlags(0));
    }
    gtk_window_present(window);
    return window;
}

void presentSettingsWindow(GtkWindow* parent, AppModel& model) { presentSettingsWindow(parent, model, SettingsServices{}); }

}  // namespace welmora
